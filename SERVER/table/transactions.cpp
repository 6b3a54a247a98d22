#include "table/transactions.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client/error_codes.h"
#include "expr/wyx_slots.h"
#include "platform/byteorder.h"
#include "platform/crash_point.h"
#include "platform/lasterror.h"
#include "platform/path.h"
#include "runtime/comm_udp.h"
#include "runtime/config.h"
#include "runtime/dispatch.h"
#include "runtime/error_log.h"
#include "runtime/service.h"
#include "index/index_file.h"
#include "index/index_tables.h"
#include "table/dbf_format.h"
#include "table/jxb_format.h"
#include "table/locks.h"
#include "table/memo_file.h"
#include "table/memo_format.h"
#include "runtime/crypt.h"
#include "table/record.h"
#include "table/table_copy.h"
#include "table/table_tables.h"
#include "table/table_util.h"
#include "table/txn_fts.h"
#include "table/txn_keys.h"
#include "table/txn_log.h"
#include "table/work_area.h"
#include "table/write_back.h"

// A record of a table changed or appended by an open transaction.
struct TPS_VISIBILITY_NODE {
    TPS_VISIBILITY_NODE *pstNext;
    std::uint32_t ulRecord;
    std::uint32_t ulOwner;
    std::uint8_t ucAppended;   // the record was appended by the owner's transaction
    std::uint8_t ucWasDeleted; // its committed image is a deleted record
    std::uint16_t usHandle;    // the owner's work-area handle
};

namespace {

constexpr std::uint8_t kMarkBits = JXB_STATUS_TPS_APPENDED | JXB_STATUS_TPS_CHANGED;
constexpr std::uint8_t kMarkClearMask = 0x6F;

// ---- record I/O on a table file ---------------------------------------------------------

// Where a table's records lie and how they carry marks: the same for the
// server's open tables and for the files recovery opens itself.
struct TABLE_IO {
    plat::File *pFile = nullptr;
    plat::CriticalSection *pcsIo = nullptr;   // null for a file only recovery holds
    std::uint8_t ucType = TBL_TYPE_DBF;
    std::uint32_t ulHeaderLength = 0;
    std::uint32_t ulRecordLength = 0;
    std::uint32_t ulTpsOffset = 0;            // "vqs_tps" column of a DBF table, 0 none
    std::string strName;

    std::uint64_t Offset(std::uint32_t r) const { return ulHeaderLength + std::uint64_t(r - 1) * ulRecordLength; }
    bool HasColumn() const { return ucType == TBL_TYPE_DBF && ulTpsOffset && ulTpsOffset < ulRecordLength; }
    // The column of an enciphered record is enciphered with the rest (and
    // recovery holds no password): such a record's mark is in its status byte.
    bool InColumn(const std::uint8_t *p) const { return HasColumn() && !TblIsRecordEncrypted(p[0], ucType); }
    INTERNAL_ERROR Read(std::uint32_t r, std::uint8_t *p) const
    {
        std::unique_ptr<plat::CsGuard> g;
        if (pcsIo) g = std::make_unique<plat::CsGuard>(*pcsIo);
        if (r == 0 || !plat::ReadFileAtExact(*pFile, p, ulRecordLength, Offset(r)))
            return TblLogged(ERR_FILE_READ, 0, strName.c_str());
        return 0;
    }
    INTERNAL_ERROR Write(std::uint32_t r, const std::uint8_t *p) const
    {
        std::unique_ptr<plat::CsGuard> g;
        if (pcsIo) g = std::make_unique<plat::CsGuard>(*pcsIo);
        if (r == 0 || !plat::WriteFileAtExact(*pFile, p, ulRecordLength, Offset(r)))
            return TblLogged(ERR_FILE_WRITE, 0, strName.c_str());
        return 0;
    }
    std::uint8_t Mark(const std::uint8_t *p) const { return std::uint8_t((InColumn(p) ? p[ulTpsOffset] : p[0]) & kMarkBits); }
    void SetMark(std::uint8_t *p, std::uint8_t ucBits, std::uint32_t ulOwner) const
    {
        if (InColumn(p)) {
            p[ulTpsOffset] = ucBits;
            return;
        }
        p[0] = std::uint8_t((p[0] & kMarkClearMask) | ucBits);
        if (ucType == TBL_TYPE_JXB && ulRecordLength >= 5) plat::PutU32(p + 1, ulOwner);
    }
    // The image without marks; true when it changed.
    bool ClearMark(std::uint8_t *p) const
    {
        if (InColumn(p)) {
            // A DBF status byte never carries these bits of its own.
            const bool bStatus = (p[0] & kMarkBits) != 0;
            p[0] = std::uint8_t(p[0] & kMarkClearMask);
            if (!(p[ulTpsOffset] & kMarkBits)) return bStatus;
            p[ulTpsOffset] = ' ';
            return true;
        }
        if (!(p[0] & kMarkBits)) return false;
        p[0] = std::uint8_t(p[0] & kMarkClearMask);
        if (ucType == TBL_TYPE_JXB && ulRecordLength >= 5 && !TblIsRecordDeleted(p[0], ucType)) plat::PutU32(p + 1, 0);
        return true;
    }
};

TABLE_IO IoOf(std::uint32_t ulTable)
{
    OPEN_TABLE &t = gpstFileTable[ulTable];
    TABLE_IO io;
    io.pFile = &t.hTableFile;
    io.pcsIo = &t.csTableIo;
    io.ucType = t.ucTableType;
    io.ulHeaderLength = t.ulHeaderLength;
    io.ulRecordLength = t.ulRecordLength;
    io.ulTpsOffset = t.ulTpsColumnOffset;
    io.strName = t.acTableName;
    return io;
}

// The apply steps. Each looks at the record first, so running one twice
// leaves what running it once left.

// Writes a logged image without its marks.
INTERNAL_ERROR ApplyImage(const TABLE_IO &io, std::uint32_t r, const std::vector<std::uint8_t> &img)
{
    if (img.size() != io.ulRecordLength) return TblLogged(ERR_TPS_LOG_DATA, 0, io.strName.c_str());
    std::vector<std::uint8_t> want(img), have(io.ulRecordLength);
    io.ClearMark(want.data());
    if (const INTERNAL_ERROR e = io.Read(r, have.data())) return e;
    if (have == want) return 0;
    return io.Write(r, want.data());
}

// Marks an appended record deleted, without marks.
INTERNAL_ERROR ApplyUndoAppend(const TABLE_IO &io, std::uint32_t r, bool *pbChanged)
{
    *pbChanged = false;
    std::vector<std::uint8_t> rec(io.ulRecordLength);
    if (const INTERNAL_ERROR e = io.Read(r, rec.data())) return e;
    std::vector<std::uint8_t> want(rec);
    io.ClearMark(want.data());
    if (io.ucType == TBL_TYPE_JXB) want[0] = std::uint8_t(want[0] | JXB_STATUS_DELETED);
    else want[0] = '*';
    if (want == rec) return 0;
    *pbChanged = true;
    return io.Write(r, want.data());
}

INTERNAL_ERROR ClearRecordMark(const TABLE_IO &io, std::uint32_t r, bool *pbChanged)
{
    *pbChanged = false;
    std::vector<std::uint8_t> rec(io.ulRecordLength);
    if (const INTERNAL_ERROR e = io.Read(r, rec.data())) return e;
    if (!io.ClearMark(rec.data())) return 0;
    *pbChanged = true;
    return io.Write(r, rec.data());
}

// ---- connection state ----------------------------------------------------------------------

// One entry of the open transaction, in log order.
struct HEADER_NODE {
    std::uint32_t ulOffset;
    std::int16_t sKind;
    std::uint8_t ucSubtype;
    std::uint8_t ucApplied;
    std::uint32_t ulMark;
    std::uint32_t ulTable;
    std::uint32_t ulRecord;
    std::uint16_t usHandle;
    std::uint32_t ulEntry = 0;    // key entries: the index entry
    std::uint8_t ucClosed = 0;    // key entries of a temporary file closed meanwhile: passed over
};

// A memo value the transaction wrote: always to new blocks, so the value the
// committed record refers to stays whole for every other reader.
// Its blocks are released later by the counts the writer's plan gave, so a
// value without a header of its own (varchar) releases what it took.
struct MEMO_PIECE {
    std::uint32_t ulTable;
    std::uint32_t ulRecord;
    std::uint16_t usHandle;
    std::uint32_t ulMark;
    std::uint32_t ulOldBlock, ulOldBlocks;
    std::uint32_t ulNewBlock, ulNewBlocks;
    std::uint32_t ulNewLength;
};

struct TXN_CONN {
    TxnLog stLog;
    std::vector<HEADER_NODE> aNodes;
    std::vector<MEMO_PIECE> aMemos;
};

std::mutex gmtxConns;
std::map<std::uint32_t, std::unique_ptr<TXN_CONN>> gmapConns;

TXN_CONN &Conn(std::uint32_t c)
{
    std::lock_guard<std::mutex> g(gmtxConns);
    std::unique_ptr<TXN_CONN> &p = gmapConns[c];
    if (!p) p = std::make_unique<TXN_CONN>();
    return *p;
}

struct KEPT_LOG {
    std::uint32_t ulTag;
    std::string strName;
};
std::deque<KEPT_LOG> gdqKeptLogs;   // newest at the front, under gcsKeptLogs

bool Durable() { return gucTpsFlush != 0; }

void ResetUser(USER_ENTRY &u)
{
    u.ucInTransaction = 0;
    u.stTpsLog.lLogFile = -1;
    u.stTpsLog.ulLargestImage = 0;
    u.stTpsLog.ulLogEnd = 0;
    u.stTpsLog.ulWritePosition = 0;
    u.stTpsLog.ulAllocatedSize = 0;
    u.stTpsLog.pvFirstHeaderNode = nullptr;
    u.stTpsLog.pvLastHeaderNode = nullptr;
    u.ulMarkCounter = 0;
    u.ulKeepLogTag = 0;
    u.szTpsLogName[0] = '\0';
}

// ---- visibility lists (under gcsTps) --------------------------------------------------------

TPS_VISIBILITY_NODE *VisFind(const OPEN_TABLE &t, std::uint32_t r)
{
    for (TPS_VISIBILITY_NODE *n = t.pstTpsVisibility; n && n->ulRecord <= r; n = n->pstNext)
        if (n->ulRecord == r) return n;
    return nullptr;
}

void VisAdd(OPEN_TABLE &t, std::uint32_t r, std::uint32_t ulOwner, bool bAppended, bool bWasDeleted,
            std::uint16_t usHandle)
{
    TPS_VISIBILITY_NODE **pp = &t.pstTpsVisibility;
    while (*pp && (*pp)->ulRecord < r) pp = &(*pp)->pstNext;
    *pp = new TPS_VISIBILITY_NODE{*pp, r, ulOwner, std::uint8_t(bAppended ? 1 : 0), std::uint8_t(bWasDeleted ? 1 : 0),
                                  usHandle};
}

void VisRemove(OPEN_TABLE &t, std::uint32_t r, std::uint32_t ulOwner)
{
    for (TPS_VISIBILITY_NODE **pp = &t.pstTpsVisibility; *pp; pp = &(*pp)->pstNext) {
        if ((*pp)->ulRecord == r && (*pp)->ulOwner == ulOwner) {
            TPS_VISIBILITY_NODE *n = *pp;
            *pp = n->pstNext;
            delete n;
            return;
        }
    }
}

// Every record the connection's transaction marked: {table, record, handle, appended}.
struct MARKED {
    std::uint32_t ulTable;
    std::uint32_t ulRecord;
    std::uint16_t usHandle;
    bool bAppended;
    bool bWasDeleted;
};

std::vector<MARKED> MarkedBy(std::uint32_t c)
{
    std::vector<MARKED> a;
    if (!gpstFileTable) return a;
    plat::CsGuard g(gcsTps);
    for (std::uint32_t i = 1; i < gulFileTableSize; ++i)
        for (TPS_VISIBILITY_NODE *n = gpstFileTable[i].pstTpsVisibility; n; n = n->pstNext)
            if (n->ulOwner == c) a.push_back({i, n->ulRecord, n->usHandle, n->ucAppended != 0, n->ucWasDeleted != 0});
    return a;
}

void ReleaseVisibility(std::uint32_t c)
{
    TxnKeyRelease(c);
    if (!gpstFileTable) return;
    plat::CsGuard g(gcsTps);
    for (std::uint32_t i = 1; i < gulFileTableSize; ++i) {
        for (TPS_VISIBILITY_NODE **pp = &gpstFileTable[i].pstTpsVisibility; *pp;) {
            if ((*pp)->ulOwner == c) {
                TPS_VISIBILITY_NODE *n = *pp;
                *pp = n->pstNext;
                delete n;
            } else {
                pp = &(*pp)->pstNext;
            }
        }
    }
}

// ---- logging --------------------------------------------------------------------------------

TXN_ENTRY RecordEntry(const OPEN_TABLE &t, std::uint32_t ulTable, std::uint32_t r, std::uint16_t usHandle,
                      std::int16_t sKind, std::uint8_t ucSubtype, std::uint32_t ulMark, const std::uint32_t ulConnection)
{
    TXN_ENTRY x;
    x.ulNumber = r;
    x.ulMark = ulMark;
    x.sKind = sKind;
    x.ucTableType = t.ucTableType;
    x.strFile = t.acTableName;
    x.aucDetail.assign(TXN_DETAIL_RECORD, 0);
    x.aucDetail[0] = ucSubtype;
    plat::PutU32(x.aucDetail.data() + 1, ulTable);
    plat::PutU32(x.aucDetail.data() + 5, r);
    plat::PutU16(x.aucDetail.data() + 9, usHandle);
    (void)ulConnection;
    return x;
}

// Appends entries of one operation; on failure the log is cut back to the
// first of them (an abort when even that fails).
INTERNAL_ERROR AppendAll(std::uint32_t c, std::vector<TXN_ENTRY> &a, std::uint32_t ulTable, std::uint16_t usHandle)
{
    TXN_CONN &x = Conn(c);
    const std::uint32_t ulStart = x.stLog.LogEnd();
    const std::size_t nNodes = x.aNodes.size();
    for (TXN_ENTRY &e : a) {
        bool bBroken = false;
        INTERNAL_ERROR err = x.stLog.Append(e, &bBroken);
        if (!err) {
            x.aNodes.push_back({e.ulOffset, e.sKind, e.Subtype(), 0, e.ulMark, ulTable, e.ulNumber, usHandle});
            continue;
        }
        x.aNodes.resize(nNodes);
        if (bBroken || x.stLog.Truncate(ulStart)) return TpsAbort(c);
        return err;
    }
    if (const INTERNAL_ERROR err = x.stLog.FlushIfDurable()) {
        x.aNodes.resize(nNodes);
        if (x.stLog.Truncate(ulStart)) return TpsAbort(c);
        return err;
    }
    return 0;
}

// Takes the entries from nNodes on out of the log again; false when the log
// could not be cut and the transaction was aborted (the entries stay for
// recovery).
bool CutBack(std::uint32_t c, std::size_t nNodes)
{
    TXN_CONN &x = Conn(c);
    if (x.aNodes.size() <= nNodes) return true;
    const std::uint32_t ulStart = x.aNodes[nNodes].ulOffset;
    x.aNodes.resize(nNodes);
    if (!x.stLog.Truncate(ulStart)) return true;
    (void)TpsAbort(c);
    return false;
}

// The hook of record write-back: the new image goes to the log, the table
// keeps its committed image and gets the mark.
INTERNAL_ERROR TpsLogRecordUpdate(std::uint32_t ulTable, std::uint32_t r, std::uint16_t usHandle,
                                  const std::uint8_t *pucImage, std::uint32_t c, std::uint32_t ulMark)
{
    OPEN_TABLE &t = gpstFileTable[ulTable];
    if (t.pstRecordCache) return TblLogged(ERR_IN_TRANSACTION, c, t.acTableName);
    const TABLE_IO io = IoOf(ulTable);
    std::vector<std::uint8_t> stored(t.ulRecordLength);
    if (const INTERNAL_ERROR e = io.Read(r, stored.data())) return e;
    bool bMine = false, bAppended = false;
    {
        plat::CsGuard g(gcsTps);
        if (const TPS_VISIBILITY_NODE *n = VisFind(t, r)) {
            if (n->ulOwner != c) return TblLogged(ERR_TPS_LOG_DATA, c, t.acTableName);
            bMine = true;
            bAppended = n->ucAppended != 0;
        }
    }
    std::vector<TXN_ENTRY> a(2);
    a[0] = RecordEntry(t, ulTable, r, usHandle, TXN_KIND_REDO, TXN_SUB_RECORD, ulMark, c);
    a[0].aucData.assign(pucImage, pucImage + t.ulRecordLength);
    io.SetMark(a[0].aucData.data(), bAppended ? JXB_STATUS_TPS_APPENDED : JXB_STATUS_TPS_CHANGED, c);
    a[1] = RecordEntry(t, ulTable, r, usHandle, TXN_KIND_UNDO_REDO, TXN_SUB_RECORD, ulMark, c);
    a[1].aucData = stored;
    const std::size_t nNodes = Conn(c).aNodes.size();
    if (const INTERNAL_ERROR e = AppendAll(c, a, ulTable, usHandle)) return e;
    JEX_CRASH_POINT("txn.update.after_log");
    if (bMine) return 0;
    // A mark without a node (left by a crash) is replaced by ours.
    {
        plat::CsGuard g(gcsTps);
        VisAdd(t, r, c, false, TblIsRecordDeleted(stored[0], t.ucTableType), usHandle);
    }
    std::vector<std::uint8_t> marked(stored);
    io.ClearMark(marked.data());
    io.SetMark(marked.data(), JXB_STATUS_TPS_CHANGED, c);
    if (const INTERNAL_ERROR e = io.Write(r, marked.data())) {
        {
            plat::CsGuard g(gcsTps);
            VisRemove(t, r, c);
        }
        (void)io.Write(r, stored.data());
        CutBack(c, nNodes);
        return e;
    }
    JEX_CRASH_POINT("txn.update.after_mark");
    return 0;
}

// The hook of appending: an undo entry, then the blank record with its mark.
INTERNAL_ERROR TpsLogRecordAppend(std::uint32_t c, std::uint32_t ulTable, std::uint16_t usHandle, std::uint32_t r,
                                  std::uint32_t ulMark)
{
    OPEN_TABLE &t = gpstFileTable[ulTable];
    if (t.pstRecordCache) return TblLogged(ERR_IN_TRANSACTION, c, t.acTableName);
    std::vector<TXN_ENTRY> a(1);
    a[0] = RecordEntry(t, ulTable, r, usHandle, TXN_KIND_UNDO, TXN_SUB_UNDO_APPEND, ulMark, c);
    const std::size_t nNodes = Conn(c).aNodes.size();
    if (const INTERNAL_ERROR e = AppendAll(c, a, ulTable, usHandle)) return e;
    JEX_CRASH_POINT("txn.append.after_log");
    const TABLE_IO io = IoOf(ulTable);
    std::vector<std::uint8_t> rec(t.ulRecordLength);
    DbfBlankRecord(t, rec.data(), t.ulRecordLength);
    if (t.ucTableType == TBL_TYPE_JXB) {
        rec[0] = JXB_STATUS_DELETED;   // as outside a transaction: deleted until written back
        if (t.ulAutoIncOffset && t.ulAutoIncOffset + 4 <= t.ulRecordLength)
            plat::PutU32(rec.data() + t.ulAutoIncOffset, t.ulNextAutoInc);
    }
    io.SetMark(rec.data(), JXB_STATUS_TPS_APPENDED, c);
    {
        plat::CsGuard g(gcsTps);
        VisAdd(t, r, c, true, false, usHandle);
    }
    if (const INTERNAL_ERROR e = io.Write(r, rec.data())) {
        {
            plat::CsGuard g(gcsTps);
            VisRemove(t, r, c);
        }
        CutBack(c, nNodes);
        return e;
    }
    t.ucHeaderChanged = 1;
    JEX_CRASH_POINT("txn.append.after_record");
    return 0;
}

// The newest image of a record the connection's transaction logged.
INTERNAL_ERROR LoggedImage(std::uint32_t c, std::uint32_t ulTable, std::uint32_t r, std::vector<std::uint8_t> *pImage,
                           bool *pbFound)
{
    *pbFound = false;
    TXN_CONN &x = Conn(c);
    for (auto it = x.aNodes.rbegin(); it != x.aNodes.rend(); ++it) {
        if (it->sKind != TXN_KIND_REDO || it->ucSubtype != TXN_SUB_RECORD || it->ulTable != ulTable || it->ulRecord != r)
            continue;
        TXN_ENTRY e;
        if (const INTERNAL_ERROR err = x.stLog.Read(it->ulOffset, &e)) return TblLogged(err, c, x.stLog.Path().c_str());
        if (e.aucData.size() != gpstFileTable[ulTable].ulRecordLength)
            return TblLogged(ERR_TPS_LOG_DATA, c, x.stLog.Path().c_str());
        *pImage = std::move(e.aucData);
        *pbFound = true;
        return 0;
    }
    return 0;
}

// The reader rule: the owner sees its newest image, others the committed one
// (none at all of a record the owner appended). Called under gcsTps.
INTERNAL_ERROR TpsCheckVisibility(std::uint32_t c, std::uint32_t ulTable, std::uint16_t usHandle, std::uint32_t r,
                                  std::uint8_t *pucBuffer, std::uint8_t)
{
    OPEN_TABLE &t = gpstFileTable[ulTable];
    const TABLE_IO io = IoOf(ulTable);
    const TPS_VISIBILITY_NODE *n = VisFind(t, r);
    if (!n) {
        io.ClearMark(pucBuffer);   // a stale mark hides nothing
        return 0;
    }
    // Read through an order: the key the reader stands on decides first.
    if (TxnKeyRule(c, usHandle, r, n->ulOwner) == 2) return ERR_RECORD_NOT_VISIBLE;
    if (n->ulOwner != c) {
        if (n->ucAppended) return ERR_RECORD_NOT_VISIBLE;
        io.ClearMark(pucBuffer);
        return 0;
    }
    std::vector<std::uint8_t> img;
    bool bFound = false;
    if (const INTERNAL_ERROR e = LoggedImage(c, ulTable, r, &img, &bFound)) return e;
    if (bFound) std::memcpy(pucBuffer, img.data(), t.ulRecordLength);
    io.ClearMark(pucBuffer);
    return 0;
}

// ---- keys -----------------------------------------------------------------------------------

TXN_ENTRY KeyEntry(const OPEN_TABLE &t, const TXN_KEY_REF &r, const TXN_KEY_ORDER &k, std::int16_t sKind,
                   std::uint8_t ucSubtype, std::uint32_t ulMark, const std::uint8_t *pucKey)
{
    TXN_ENTRY x;
    x.ulNumber = r.ulRecord;
    x.ulMark = ulMark;
    x.sKind = sKind;
    x.ucTableType = t.ucTableType;
    x.ucIndexType = k.ucKind;
    x.ucAnsi = k.ucAnsi;
    x.strFile = k.strIndex;
    x.strTable = t.acTableName;
    x.aucDetail = TxnEncodeKeyDetail(r, ucSubtype);
    x.aucData.assign(pucKey, pucKey + k.ulKeyLength);
    return x;
}

INTERNAL_ERROR AppendKeyEntries(std::uint32_t c, std::vector<TXN_ENTRY> &a, std::uint32_t ulTable, const TXN_KEY_REF &r)
{
    TXN_CONN &x = Conn(c);
    const std::size_t nNodes = x.aNodes.size();
    if (const INTERNAL_ERROR e = AppendAll(c, a, ulTable, r.usHandle)) return e;
    for (std::size_t i = nNodes; i < x.aNodes.size(); ++i) x.aNodes[i].ulEntry = r.ulEntry;
    return 0;
}

// Insertion: the undo entry first, then the key goes into the order.
INTERNAL_ERROR LogKeyInsert(std::uint32_t c, std::uint32_t ulTable, const TXN_KEY_REF &r, const TXN_KEY_ORDER &k,
                            const std::uint8_t *pucKey, std::uint32_t ulMark)
{
    const OPEN_TABLE &t = gpstFileTable[ulTable];
    bool bPresent = false;
    if (const INTERNAL_ERROR e = TxnKeyHas(r, pucKey, &bPresent)) return e;
    if (bPresent) {
        // A key whose deletion waits is inserted again after it at commit;
        // any other key the order holds for the record stays as it is.
        if (!TxnKeyPendingDelete(r, pucKey, k.ulKeyLength)) return 0;
        std::vector<TXN_ENTRY> a{KeyEntry(t, r, k, TXN_KIND_REDO, TXN_SUB_INSERT_KEY, ulMark, pucKey),
                                 KeyEntry(t, r, k, TXN_KIND_UNDO_REDO, TXN_SUB_DELETE_KEY, ulMark, pucKey)};
        if (const INTERNAL_ERROR e = AppendKeyEntries(c, a, ulTable, r)) return e;
        TxnKeyNoteLateInsert(r, pucKey, k.ulKeyLength);
        return 0;
    }
    const std::size_t nNodes = Conn(c).aNodes.size();
    std::vector<TXN_ENTRY> a{KeyEntry(t, r, k, TXN_KIND_UNDO, TXN_SUB_DELETE_KEY, ulMark, pucKey)};
    if (const INTERNAL_ERROR e = AppendKeyEntries(c, a, ulTable, r)) return e;
    JEX_CRASH_POINT("txn.key.after_log");
    bool bAdded = false;
    const INTERNAL_ERROR e = TxnKeyInsert(r, pucKey, &bAdded);
    if (e || !bAdded) {
        // Nothing was added (a unique order's equal key, or the order already
        // had it): there is nothing to undo.
        CutBack(c, nNodes);
        return e;
    }
    TxnKeyNoteInsert(r, pucKey, k.ulKeyLength);
    JEX_CRASH_POINT("txn.key.after_insert");
    return 0;
}

// Deletion: waits in the log; the order keeps the key until commit.
INTERNAL_ERROR LogKeyDelete(std::uint32_t c, std::uint32_t ulTable, const TXN_KEY_REF &r, const TXN_KEY_ORDER &k,
                            const std::uint8_t *pucKey, std::uint32_t ulMark)
{
    const OPEN_TABLE &t = gpstFileTable[ulTable];
    std::vector<TXN_ENTRY> a{KeyEntry(t, r, k, TXN_KIND_REDO, TXN_SUB_DELETE_KEY, ulMark, pucKey),
                             KeyEntry(t, r, k, TXN_KIND_UNDO_REDO, TXN_SUB_INSERT_KEY, ulMark, pucKey)};
    if (const INTERNAL_ERROR e = AppendKeyEntries(c, a, ulTable, r)) return e;
    TxnKeyNoteDelete(r, pucKey, k.ulKeyLength);
    return 0;
}

// The key entry of a header node, read back and checked.
INTERNAL_ERROR ReadKeyEntry(std::uint32_t c, const HEADER_NODE &n, TXN_ENTRY *pe, TXN_KEY_REF *pr)
{
    TXN_CONN &x = Conn(c);
    if (const INTERNAL_ERROR e = x.stLog.Read(n.ulOffset, pe)) return TblLogged(e, c, x.stLog.Path().c_str());
    if (pe->sKind != n.sKind || pe->ulMark != n.ulMark || !TxnDecodeKeyDetail(pe->aucDetail, pr))
        return TblLogged(ERR_TPS_LOG_DATA, c, x.stLog.Path().c_str());
    return 0;
}

// Applies a key entry of the connection's own transaction.
INTERNAL_ERROR ApplyOwnKey(std::uint32_t c, const HEADER_NODE &n)
{
    TXN_ENTRY e;
    TXN_KEY_REF r;
    if (const INTERNAL_ERROR err = ReadKeyEntry(c, n, &e, &r)) return err;
    if (n.ucSubtype == TXN_SUB_DELETE_KEY) return TxnKeyDelete(r, e.aucData.data());
    bool bAdded = false;
    return TxnKeyInsert(r, e.aucData.data(), &bAdded);
}

// After a rollback to a mark: the connection's key nodes as the entries
// that stay describe them.
INTERNAL_ERROR RebuildKeyNodes(std::uint32_t c)
{
    TxnKeyRelease(c);
    for (const HEADER_NODE &n : Conn(c).aNodes) {
        if (n.ucClosed || (n.ucSubtype != TXN_SUB_DELETE_KEY && n.ucSubtype != TXN_SUB_INSERT_KEY)) continue;
        const bool bAtOnce = n.sKind == TXN_KIND_UNDO && n.ucSubtype == TXN_SUB_DELETE_KEY;
        const bool bDelete = n.sKind == TXN_KIND_REDO && n.ucSubtype == TXN_SUB_DELETE_KEY;
        const bool bLate = n.sKind == TXN_KIND_REDO && n.ucSubtype == TXN_SUB_INSERT_KEY;
        if (!bAtOnce && !bDelete && !bLate) continue;
        TXN_ENTRY e;
        TXN_KEY_REF r;
        if (const INTERNAL_ERROR err = ReadKeyEntry(c, n, &e, &r)) return err;
        const std::uint32_t kl = std::uint32_t(e.aucData.size());
        if (bAtOnce) TxnKeyNoteInsert(r, e.aucData.data(), kl);
        else if (bDelete) TxnKeyNoteDelete(r, e.aucData.data(), kl);
        else TxnKeyNoteLateInsert(r, e.aucData.data(), kl);
    }
    return 0;
}

TXN_ENTRY ReleaseEntry(const OPEN_TABLE &t, std::uint32_t ulTable, std::int16_t sKind, std::uint32_t ulMark,
                       std::uint32_t ulBlock, std::uint32_t ulBlocks)
{
    TXN_ENTRY x;
    x.ulNumber = ulBlock;
    x.ulMark = ulMark;
    x.sKind = sKind;
    x.ucTableType = t.ucTableType;
    x.strFile = t.acTableName;
    x.aucDetail.assign(15, 0);
    x.aucDetail[0] = TXN_SUB_RELEASE_MEMO;
    plat::PutU32(x.aucDetail.data() + 1, ulTable);
    plat::PutU32(x.aucDetail.data() + 5, ulBlock);
    plat::PutU32(x.aucDetail.data() + 9, ulBlocks);
    x.aucDetail[13] = t.ucMemoType;
    return x;
}

// The hook of memo writes: the value goes to new blocks at once; the record
// learns the new reference through its own (logged) write-back, so others
// keep reading the committed value. Which of the two values is released is
// decided when the transaction ends, by the reference the record then holds.
INTERNAL_ERROR TpsLogMemoWrite(std::uint32_t c, std::uint32_t ulTable, const MEMO_WRITE &w, std::uint32_t *pulBlock,
                               bool *pbNewSpace)
{
    OPEN_TABLE &t = gpstFileTable[ulTable];
    USER_ENTRY *u = TblUser(c);
    if (!u || !t.hMemoFile.IsOpen()) return TblLogged(ERR_BAD_FILE_HANDLE, c, t.acTableName);
    MEMO_WRITE stNew = w;
    stNew.ulOldBlock = 0;
    stNew.ulOldLength = 0;
    stNew.pstDeferredRelease = nullptr;
    stNew.pstTaken = nullptr;   // the log decides which blocks go back
    MEMO_FILE m = MemoFileOf(t);
    // What the old value holds as the writer counts it, and what the new one takes.
    std::uint32_t ulOldBlocks = 0, ulNewBlocks = 0;
    if (const INTERNAL_ERROR e = MemoPlanBlocks(m, w, &ulOldBlocks, &ulNewBlocks)) return e;
    if (const INTERNAL_ERROR e = MemoWriteValue(m, stNew, pulBlock, pbNewSpace)) return e;
    *pbNewSpace = true;
    // A crash before these entries only leaves the new blocks unused.
    const std::uint32_t ulMark = u->ulMarkCounter;
    const std::uint32_t ulOld = ulOldBlocks ? w.ulOldBlock : 0;
    std::vector<TXN_ENTRY> a;
    a.push_back(ReleaseEntry(t, ulTable, TXN_KIND_UNDO, ulMark, *pulBlock, ulNewBlocks));
    if (ulOld) a.push_back(ReleaseEntry(t, ulTable, TXN_KIND_LATE_REDO, ulMark, ulOld, ulOldBlocks));
    std::uint16_t usHandle = 0;
    if (w.ulWorkArea && w.ulWorkArea < gulWorkAreaTableSize) usHandle = gpstWorkAreaTable[w.ulWorkArea].usHandle;
    if (const INTERNAL_ERROR e = AppendAll(c, a, ulTable, usHandle)) {
        // An aborted log may still name the blocks: recovery frees them then.
        if (e != ERR_TPS_FAILED)
            if (const INTERNAL_ERROR e2 = MemoReleaseBlocks(m, MEMO_RELEASE{*pulBlock, ulNewBlocks})) LOG_ERROR(e2, c, t.acTableName);
        return e;
    }
    Conn(c).aMemos.push_back({ulTable, w.ulRecord, usHandle, ulMark, ulOld, ulOldBlocks, *pulBlock, ulNewBlocks, w.ulTotal});
    JEX_CRASH_POINT("txn.memo.after_log");
    return 0;
}

// The owner's newest image of a record: its last logged one, else the table's.
INTERNAL_ERROR OwnImage(std::uint32_t c, std::uint32_t ulTable, std::uint32_t r, std::vector<std::uint8_t> *pImage)
{
    bool bFound = false;
    if (const INTERNAL_ERROR e = LoggedImage(c, ulTable, r, pImage, &bFound)) return e;
    if (bFound) return 0;
    pImage->assign(gpstFileTable[ulTable].ulRecordLength, 0);
    return IoOf(ulTable).Read(r, pImage->data());
}

// Memo, binary and image columns (a reference into the memo file).
bool MemoColumn(const OPEN_TABLE &t, const COLUMN_ENTRY &col)
{
    if (std::uint32_t(col.usOffset) + col.usLength > t.ulRecordLength) return false;
    if (t.ucTableType == TBL_TYPE_JXB) return col.usType == JXB_MEMO || col.usType == JXB_BINARY || col.usType == JXB_IMAGE;
    const char k = char(col.usType);
    return k == 'M' || k == 'G' || k == 'P';
}

// The full-text change of every record the commit writes, in the log before
// the commit state: each image's change from the one before it (the table's
// image for the first), per content order a redo entry and, with old and
// new swapped, the undo of a failed commit.
INTERNAL_ERROR LogFullText(std::uint32_t c)
{
    TXN_CONN &x = Conn(c);
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::uint8_t>> mapPrev;
    std::map<std::uint16_t, bool> mapOrders;   // per handle: has content orders
    const std::size_t nNodes = x.aNodes.size();
    for (std::size_t i = 0; i < nNodes; ++i) {
        const HEADER_NODE n = x.aNodes[i];
        if (n.sKind != TXN_KIND_REDO || n.ucSubtype != TXN_SUB_RECORD || n.ucApplied) continue;
        auto it = mapOrders.find(n.usHandle);
        if (it == mapOrders.end()) it = mapOrders.emplace(n.usHandle, TxnFtsAny(c, n.usHandle)).first;
        if (!it->second) continue;
        const OPEN_TABLE &t = gpstFileTable[n.ulTable];
        const TABLE_IO io = IoOf(n.ulTable);
        std::vector<std::uint8_t> &prev = mapPrev[{n.ulTable, n.ulRecord}];
        if (prev.empty()) {
            prev.assign(t.ulRecordLength, 0);
            if (const INTERNAL_ERROR e = io.Read(n.ulRecord, prev.data())) return e;
            io.ClearMark(prev.data());
        }
        TXN_ENTRY ent;
        if (const INTERNAL_ERROR e = x.stLog.Read(n.ulOffset, &ent)) return TblLogged(e, c, x.stLog.Path().c_str());
        if (ent.aucData.size() != t.ulRecordLength) return TblLogged(ERR_TPS_LOG_DATA, c, x.stLog.Path().c_str());
        io.ClearMark(ent.aucData.data());
        std::vector<TXN_FTS_CHANGE> aChanges;
        if (const INTERNAL_ERROR e = TxnFtsChanges(c, n.usHandle, n.ulRecord, prev.data(), ent.aucData.data(), &aChanges))
            return TblLogged(e, c, t.acTableName);
        prev = std::move(ent.aucData);
        for (const TXN_FTS_CHANGE &ch : aChanges) {
            std::vector<TXN_ENTRY> a(2);
            for (int k = 0; k < 2; ++k) {
                const std::vector<TXN_FTS_OP> &ops = k == 0 ? ch.aRedo : ch.aUndo;
                TXN_ENTRY &f = a[std::size_t(k)];
                f.ulNumber = ch.usField;
                f.ulMark = n.ulMark;
                f.sKind = k == 0 ? TXN_KIND_REDO : TXN_KIND_UNDO_REDO;
                f.ucTableType = t.ucTableType;
                f.ucIndexType = ch.ucIndexType;
                f.ucAnsi = ch.ucAnsi;
                f.strFile = ch.strIndex;
                f.strTable = t.acTableName;
                f.aucDetail = TxnFtsEncodeDetail(ch, std::uint32_t(ops.size()));
                f.aucData = TxnFtsEncodeOps(ops);
            }
            const std::size_t nBefore = x.aNodes.size();
            if (const INTERNAL_ERROR e = AppendAll(c, a, n.ulTable, n.usHandle)) return e;
            for (std::size_t j = nBefore; j < x.aNodes.size(); ++j) {
                x.aNodes[j].ulRecord = n.ulRecord;
                x.aNodes[j].ulEntry = ch.ulEntry;
            }
        }
    }
    JEX_CRASH_POINT("txn.commit.after_fts_log");
    return 0;
}

// A full-text entry of the connection's own transaction, read back and applied.
INTERNAL_ERROR ApplyOwnFullText(std::uint32_t c, const HEADER_NODE &n)
{
    TXN_CONN &x = Conn(c);
    TXN_ENTRY e;
    if (const INTERNAL_ERROR err = x.stLog.Read(n.ulOffset, &e)) return TblLogged(err, c, x.stLog.Path().c_str());
    TXN_FTS_CHANGE ch;
    std::vector<TXN_FTS_OP> ops;
    if (e.sKind != n.sKind || e.ulMark != n.ulMark || !TxnFtsDecode(e.aucDetail, e.aucData, &ch, &ops))
        return TblLogged(ERR_TPS_LOG_DATA, c, x.stLog.Path().c_str());
    ch.strIndex = e.strFile;
    return TxnFtsApply(c, ch, ops);
}

// Once the record holds its final image: a value it no longer refers to goes
// back to the free list (the old one after a commit, the new one after a
// rollback or when the record never took it).
void ReleaseMemoPieces(std::uint32_t c, std::uint32_t ulFromMark)
{
    TXN_CONN &x = Conn(c);
    std::vector<MEMO_PIECE> aKeep;
    std::set<std::pair<std::uint32_t, std::uint32_t>> released;
    for (const MEMO_PIECE &p : x.aMemos) {
        if (p.ulMark < ulFromMark) {
            aKeep.push_back(p);
            continue;
        }
        OPEN_TABLE &t = gpstFileTable[p.ulTable];
        if (!t.hMemoFile.IsOpen()) continue;
        std::vector<std::uint8_t> rec(t.ulRecordLength);
        if (IoOf(p.ulTable).Read(p.ulRecord, rec.data())) continue;   // logged there; the blocks stay unused
        std::set<std::uint32_t> refs;
        for (std::uint16_t i = 0; i < t.usNumFields; ++i) {
            const COLUMN_ENTRY &col = t.pstColumns[i];
            const bool bVarchar = MemoColumnAt(t, col.usOffset, true) == &col;
            if (!bVarchar && !MemoColumn(t, col)) continue;
            std::uint32_t ulBlock = 0, ulLength = 0;
            MemoGetReference(t, col, rec.data(), &ulBlock, &ulLength, bVarchar);
            if (ulBlock) refs.insert(ulBlock);
        }
        std::uint32_t ulEntry = 0;
        if (const INTERNAL_ERROR e = LockAcquireMemo(p.ulTable, c, p.usHandle, LOCK_MODE_MEMO, &ulEntry)) {
            LOG_ERROR(e, c, t.acTableName);
            continue;
        }
        MEMO_FILE m = MemoFileOf(t);
        // A value is released once, however many writes of the transaction named it.
        auto release = [&](std::uint32_t ulBlock, std::uint32_t ulBlocks) {
            if (!ulBlock || refs.count(ulBlock) || !released.insert({p.ulTable, ulBlock}).second) return;
            if (const INTERNAL_ERROR e = MemoReleaseBlocks(m, MEMO_RELEASE{ulBlock, ulBlocks})) LOG_ERROR(e, c, t.acTableName);
        };
        release(p.ulOldBlock, p.ulOldBlocks);
        release(p.ulNewBlock, p.ulNewBlocks);
        LockReleaseMemo(p.ulTable, ulEntry);
        if (Durable() && !plat::FlushFileBuffers(t.hMemoFile)) LOG_ERROR(ERR_FILE_WRITE, c, t.acTableName);
    }
    x.aMemos = std::move(aKeep);
}

// ---- ending a transaction --------------------------------------------------------------------

// What the transaction wrote at once (appended records and their marks, memo
// values in new blocks and the pieces that filled them) reaches the disk
// before the log says "commit": from then on recovery writes records that
// refer to it, and an append that did not reach the file would be skipped.
INTERNAL_ERROR FlushWrittenAtOnce(std::uint32_t c)
{
    if (!Durable()) return 0;
    std::set<std::uint32_t> tables, memos;
    for (const MARKED &m : MarkedBy(c)) tables.insert(m.ulTable);
    for (const MEMO_PIECE &p : Conn(c).aMemos) memos.insert(p.ulTable);
    for (std::uint32_t i : tables) {
        OPEN_TABLE &t = gpstFileTable[i];
        if (t.hTableFile.IsOpen() && !plat::FlushFileBuffers(t.hTableFile)) return TblLogged(ERR_FILE_WRITE, c, t.acTableName);
    }
    for (std::uint32_t i : memos) {
        OPEN_TABLE &t = gpstFileTable[i];
        if (t.hMemoFile.IsOpen() && !plat::FlushFileBuffers(t.hMemoFile)) return TblLogged(ERR_FILE_WRITE, c, t.acTableName);
    }
    return 0;
}

void FlushTables(const std::set<std::uint32_t> &tables)
{
    if (!Durable()) return;
    for (std::uint32_t i : tables) {
        OPEN_TABLE &t = gpstFileTable[i];
        if (t.hTableFile.IsOpen() && !plat::FlushFileBuffers(t.hTableFile)) LOG_ERROR(ERR_FILE_WRITE, 0, t.acTableName);
    }
}

// Frees the log (deleted unless kept), the nodes and the fields.
void EndTransaction(std::uint32_t c, bool bDelete, std::uint32_t ulKeepTag)
{
    USER_ENTRY &u = gpstUserTable[c];
    TXN_CONN &x = Conn(c);
    ReleaseVisibility(c);
    x.aNodes.clear();
    x.aMemos.clear();
    const std::string strPath = x.stLog.Path();
    if (ulKeepTag && bDelete) {
        x.stLog.Close();
        plat::CsGuard g(gcsKeptLogs);
        gdqKeptLogs.push_front({ulKeepTag, strPath});
    } else if (bDelete && !gstConfigParams.ucKeepTpsLogs) {
        if (const INTERNAL_ERROR e = x.stLog.CloseAndDelete()) LOG_ERROR(e, c, strPath.c_str());
    } else {
        x.stLog.Close();
    }
    ResetUser(u);
}

// Recycles the JXB records that the transaction deleted or whose append it undid.
void RecycleDeleted(std::uint32_t c, const std::vector<MARKED> &aRecords)
{
    for (const MARKED &m : aRecords) {
        OPEN_TABLE &t = gpstFileTable[m.ulTable];
        if (t.ucTableType != TBL_TYPE_JXB) continue;
        std::vector<std::uint8_t> rec(t.ulRecordLength);
        if (IoOf(m.ulTable).Read(m.ulRecord, rec.data())) continue;
        // A record that was on the free chain before must not join it twice.
        if (!TblIsRecordDeleted(rec[0], t.ucTableType) || (m.bWasDeleted && !m.bAppended)) continue;
        if (const INTERNAL_ERROR e = TblRecycleRecord(c, m.ulTable, m.usHandle, m.ulRecord)) LOG_ERROR(e, c, t.acTableName);
    }
}

// Undoes an appended record's blank and every changed record's mark.
INTERNAL_ERROR UndoEntries(std::uint32_t c, std::uint32_t ulFromMark, bool bWithRedoUndo, [[maybe_unused]] const char *pszPoint)
{
    TXN_CONN &x = Conn(c);
    for (auto it = x.aNodes.rbegin(); it != x.aNodes.rend(); ++it) {
        if (it->ulMark < ulFromMark || it->ucApplied || it->ucClosed) continue;
        const bool bUndo = it->sKind == TXN_KIND_UNDO;
        if (!bUndo && !(bWithRedoUndo && it->sKind == TXN_KIND_UNDO_REDO)) continue;
        // Every stored image goes back, applied or not: until the commit
        // wrote it, the table held that image (with the mark) anyway, so an
        // applied byte that did not reach the log cannot leave a record half done.
        TXN_ENTRY e;
        if (const INTERNAL_ERROR err = x.stLog.Read(it->ulOffset, &e)) return TblLogged(err, c, x.stLog.Path().c_str());
        if (e.sKind != it->sKind || e.ulMark != it->ulMark) return TblLogged(ERR_TPS_LOG_DATA, c, x.stLog.Path().c_str());
        const TABLE_IO io = IoOf(it->ulTable);
        INTERNAL_ERROR err = 0;
        bool bChanged = false;
        switch (it->ucSubtype) {
        case TXN_SUB_UNDO_APPEND: err = ApplyUndoAppend(io, it->ulRecord, &bChanged); break;
        case TXN_SUB_RECORD: err = ApplyImage(io, it->ulRecord, e.aucData); break;
        case TXN_SUB_INSERT_KEY:
        case TXN_SUB_DELETE_KEY: err = ApplyOwnKey(c, *it); break;
        case TXN_SUB_RELEASE_MEMO: break;   // by ReleaseMemoPieces, once the record is final
        case TXN_SUB_FULL_TEXT: err = ApplyOwnFullText(c, *it); break;
        default: err = TblLogged(ERR_BAD_REQUEST_CODE, c, x.stLog.Path().c_str());
        }
        if (err) return err;
        if (const INTERNAL_ERROR e2 = x.stLog.MarkApplied(it->ulOffset)) return e2;
        it->ucApplied = 1;
        JEX_CRASH_POINT(pszPoint);
    }
    return 0;
}

// After a rollback to a mark the optimized filters of the connection's work
// areas were last told the undone images: each record is evaluated again
// from its stored image (walking back, the oldest one, which the table
// holds, comes last). A whole commit or rollback tells them once it is done.
void RefreshFilters(std::uint32_t c, std::uint32_t ulFromMark)
{
    if (!gpfnWyxUpdateAfterWrite) return;
    TXN_CONN &x = Conn(c);
    for (auto it = x.aNodes.rbegin(); it != x.aNodes.rend() && it->ulMark >= ulFromMark; ++it) {
        if (it->sKind != TXN_KIND_UNDO_REDO || it->ucSubtype != TXN_SUB_RECORD) continue;
        std::uint32_t ulWorkArea = 0;
        if (TblGetWorkArea(c, it->usHandle, &ulWorkArea)) continue;
        TXN_ENTRY e;
        if (x.stLog.Read(it->ulOffset, &e) || e.aucData.size() != gpstFileTable[it->ulTable].ulRecordLength) continue;
        IoOf(it->ulTable).ClearMark(e.aucData.data());
        (void)gpfnWyxUpdateAfterWrite(c, it->ulTable, ulWorkArea, it->ulRecord, e.aucData.data());
    }
}

INTERNAL_ERROR ClearMarks(std::uint32_t c, const std::vector<MARKED> &aRecords, [[maybe_unused]] const char *pszPoint)
{
    for (const MARKED &m : aRecords) {
        bool bChanged = false;
        if (const INTERNAL_ERROR e = ClearRecordMark(IoOf(m.ulTable), m.ulRecord, &bChanged)) {
            LOG_ERROR(e, c, gpstFileTable[m.ulTable].acTableName);
            return e;
        }
        if (bChanged) JEX_CRASH_POINT(pszPoint);
    }
    return 0;
}

// The index files the transaction's key entries changed reach the disk
// before the log is marked done.
void FlushIndexes(std::uint32_t c)
{
    if (!Durable() || !gpstIndexTable) return;
    std::set<std::uint32_t> entries;
    for (const HEADER_NODE &n : Conn(c).aNodes)
        if (n.ulEntry && !n.ucClosed && n.ulEntry < gulIndexTableEntries) entries.insert(n.ulEntry);
    for (std::uint32_t i : entries) {
        INDEX_ENTRY &x = gpstIndexTable[i];
        if (x.hFile.IsOpen() && !plat::FlushFileBuffers(x.hFile)) LOG_ERROR(ERR_FILE_WRITE, c, x.szFileName);
    }
}

std::set<std::uint32_t> TablesOf(const std::vector<MARKED> &a)
{
    std::set<std::uint32_t> s;
    for (const MARKED &m : a) s.insert(m.ulTable);
    return s;
}

INTERNAL_ERROR RollbackImpl(std::uint32_t c, bool bFailedCommit)
{
    USER_ENTRY &u = gpstUserTable[c];
    TXN_CONN &x = Conn(c);
    u.ucInTransaction = 0;
    const std::uint8_t ucState = bFailedCommit ? TXN_STATE_UNDOING_COMMIT : TXN_STATE_ROLLING_BACK;
    if (const INTERNAL_ERROR e = x.stLog.SetState(ucState)) LOG_ERROR(e, c, x.stLog.Path().c_str());
    JEX_CRASH_POINT("txn.rollback.after_state");
    const std::vector<MARKED> aMarked = MarkedBy(c);
    INTERNAL_ERROR e = UndoEntries(c, 0, bFailedCommit, "txn.rollback.after_undo");
    if (!e) e = ClearMarks(c, aMarked, "txn.rollback.after_mark");
    if (e) {
        LOG_ERROR(e, c, x.stLog.Path().c_str());
        return TpsAbort(c);
    }
    FlushTables(TablesOf(aMarked));
    FlushIndexes(c);
    ReleaseMemoPieces(c, 0);
    JEX_CRASH_POINT("txn.rollback.before_done");
    ReleaseVisibility(c);
    for (const MARKED &m : aMarked) WyxUpdateAfterCommit(c, m.ulTable, m.ulRecord, m.usHandle);
    RecycleDeleted(c, aMarked);
    if (gstConfigParams.ucKeepTpsLogs) {
        if (const INTERNAL_ERROR e2 = x.stLog.SetState(TXN_STATE_ROLLED_BACK)) LOG_ERROR(e2, c, x.stLog.Path().c_str());
        JEX_CRASH_POINT("txn.rollback.after_done");
    }
    EndTransaction(c, true, 0);
    return bFailedCommit ? ERR_TPS_COMMIT_FAILED : 0;
}

// ---- recovery ---------------------------------------------------------------------------------

// A table file recovery holds alone while it finishes one log.
struct RECOVERY_TABLE {
    plat::File stFile;
    TABLE_IO io;
    std::uint32_t ulCount = 0;         // records the header counts that the file holds
    std::uint32_t ulHeaderCount = 0;   // records the header counts
    std::uint32_t ulCutAt = 0xFFFFFFFFu;   // first uncounted appended record, none
};

INTERNAL_ERROR OpenRecoveryTable(const std::string &strPath, std::uint8_t ucType, RECOVERY_TABLE &rt)
{
    if (!plat::CreateFile(strPath, plat::kGenericRead | plat::kGenericWrite, 0, plat::kOpenExisting,
                          plat::kFileAttributeNormal, rt.stFile)) {
        LOG_ERROR(plat::GetLastError(), 0, strPath.c_str());
        return TblLogged(ERR_FILE_NOT_OPENED, 0, strPath.c_str());
    }
    rt.io.pFile = &rt.stFile;
    rt.io.ucType = ucType;
    rt.io.strName = strPath;
    std::uint8_t h[64] = {};
    std::uint64_t ullSize = 0;
    if (!plat::GetFileSize(rt.stFile, &ullSize) || !plat::ReadFileAtExact(rt.stFile, h, 64, 0))
        return TblLogged(ERR_FILE_READ, 0, strPath.c_str());
    if (ucType == TBL_TYPE_JXB) {
        rt.ulCount = plat::GetU32(h + JXB_OFS_RECORD_COUNT);
        rt.io.ulHeaderLength = plat::GetU32(h + JXB_OFS_HEADER_LENGTH);
        rt.io.ulRecordLength = plat::GetU32(h + JXB_OFS_RECORD_LENGTH);
    } else {
        rt.ulCount = plat::GetU32(h + 4);
        rt.io.ulHeaderLength = plat::GetU16(h + 8);
        rt.io.ulRecordLength = plat::GetU16(h + 10);
        // The hidden column, from the descriptors up to the terminator.
        std::uint32_t ulOffset = 1;
        for (std::uint32_t d = 32; d + 32 <= rt.io.ulHeaderLength && d + 32 <= ullSize; d += 32) {
            std::uint8_t desc[32];
            if (!plat::ReadFileAtExact(rt.stFile, desc, 32, d) || desc[0] == 0x0D) break;
            if (strncasecmp(reinterpret_cast<const char *>(desc), DBF_TPS_COLUMN_NAME, sizeof DBF_TPS_COLUMN_NAME) == 0)
                rt.io.ulTpsOffset = ulOffset;
            ulOffset += desc[16];
        }
    }
    if (rt.io.ulRecordLength == 0 || rt.io.ulRecordLength > 0x100000 || rt.io.ulHeaderLength > ullSize)
        return TblLogged(ERR_TABLE_UNREADABLE, 0, strPath.c_str());
    // Records the file does not hold cannot carry anything to finish.
    rt.ulHeaderCount = rt.ulCount;
    const std::uint64_t ullHeld = (ullSize - rt.io.ulHeaderLength) / rt.io.ulRecordLength;
    if (ullHeld < rt.ulCount) rt.ulCount = std::uint32_t(ullHeld);
    return 0;
}

// JXB: puts record r on the table's free-record chain unless it is on it
// already (so a second run does nothing).
INTERNAL_ERROR RecoverPushFree(RECOVERY_TABLE &rt, std::uint32_t r)
{
    std::uint8_t h[16];
    if (!plat::ReadFileAtExact(rt.stFile, h, 16, JXB_OFS_FIRST_FREE)) return TblLogged(ERR_FILE_READ, 0, rt.io.strName.c_str());
    const std::uint32_t ulHead = plat::GetU32(h), ulCount = plat::GetU32(h + 8);
    std::uint32_t ulAt = ulHead;
    for (std::uint32_t n = 0; ulAt != 0 && ulAt <= rt.ulHeaderCount && n <= ulCount; ++n) {
        if (ulAt == r) return 0;
        std::uint8_t b[4];
        if (!plat::ReadFileAtExact(rt.stFile, b, 4, rt.io.Offset(ulAt) + 1)) break;
        ulAt = plat::GetU32(b);
    }
    std::uint8_t b[4];
    plat::PutU32(b, ulHead);
    if (!plat::WriteFileAtExact(rt.stFile, b, 4, rt.io.Offset(r) + 1)) return TblLogged(ERR_FILE_WRITE, 0, rt.io.strName.c_str());
    std::uint8_t nh[16] = {};
    plat::PutU32(nh, r);
    plat::PutU32(nh + 8, ulCount + 1);
    if (!plat::WriteFileAtExact(rt.stFile, nh, 16, JXB_OFS_FIRST_FREE)) return TblLogged(ERR_FILE_WRITE, 0, rt.io.strName.c_str());
    return 0;
}

bool IsKeyEntry(const TXN_ENTRY &x) { return x.Subtype() == TXN_SUB_INSERT_KEY || x.Subtype() == TXN_SUB_DELETE_KEY; }
// Entries whose file (offset 48) is an index file.
bool IsIndexEntry(const TXN_ENTRY &x) { return IsKeyEntry(x) || x.Subtype() == TXN_SUB_FULL_TEXT; }

// The index files one recovery holds; closed on every way out.
struct RECOVERY_INDEXES {
    std::map<std::string, std::uint32_t> mapEntries;
    RECOVERY_INDEXES() = default;
    RECOVERY_INDEXES(const RECOVERY_INDEXES &) = delete;
    RECOVERY_INDEXES &operator=(const RECOVERY_INDEXES &) = delete;
    ~RECOVERY_INDEXES() { Close(false); }
    void Close(bool bFlush)
    {
        for (const auto &[name, ulEntry] : mapEntries) TxnRecoveryCloseIndex(ulEntry, bFlush);
        mapEntries.clear();
    }
};

// The first block of every memo value the records of a recovered table
// refer to (deleted records too); false when a record's references cannot
// be read (an enciphered record).
bool RecoveryMemoStarts(RECOVERY_TABLE &rt, std::set<std::uint32_t> *pStarts)
{
    struct Col {
        std::uint32_t ulOffset, ulWidth;
        bool bVarchar;
    };
    std::vector<Col> cols;
    const bool bJxb = rt.io.ucType == TBL_TYPE_JXB;
    if (bJxb) {
        std::uint8_t n[2];
        if (!plat::ReadFileAtExact(rt.stFile, n, 2, JXB_OFS_FIELD_COUNT)) return false;
        for (std::uint32_t i = 0; i < plat::GetU16(n); ++i) {
            std::uint8_t d[JXB_DESCRIPTOR_SIZE];
            if (!plat::ReadFileAtExact(rt.stFile, d, sizeof d, JXB_HEADER_SIZE + i * JXB_DESCRIPTOR_SIZE)) return false;
            const std::uint16_t usType = plat::GetU16(d + JXB_DESC_TYPE);
            const Col c{plat::GetU32(d + JXB_DESC_OFFSET), plat::GetU32(d + JXB_DESC_LENGTH), usType == JXB_VARCHAR};
            if (usType == JXB_MEMO || usType == JXB_BINARY || usType == JXB_IMAGE || (c.bVarchar && c.ulWidth >= 6))
                cols.push_back(c);
        }
    } else {
        std::uint32_t ulOffset = 1;
        for (std::uint32_t d = 32; d + 32 <= rt.io.ulHeaderLength; d += 32) {
            std::uint8_t desc[32];
            if (!plat::ReadFileAtExact(rt.stFile, desc, 32, d)) return false;
            if (desc[0] == 0x0D) break;
            const char k = char(desc[11]);
            if (k == 'M' || k == 'G' || k == 'P' || (k == 'V' && desc[16] >= 6)) cols.push_back({ulOffset, desc[16], k == 'V'});
            ulOffset += desc[16];
        }
    }
    std::vector<std::uint8_t> rec(rt.io.ulRecordLength);
    for (std::uint32_t r = 1; r <= rt.ulCount; ++r) {
        if (rt.io.Read(r, rec.data())) return false;
        if (TblIsRecordEncrypted(rec[0], rt.io.ucType)) return false;
        for (const Col &c : cols) {
            if (c.ulOffset + c.ulWidth > rec.size()) continue;
            const std::uint8_t *f = rec.data() + c.ulOffset;
            std::uint32_t ulBlock = 0;
            if (c.bVarchar) {
                bool bBlank = true;
                for (std::uint32_t i = c.ulWidth - 6; i < c.ulWidth; ++i) bBlank = bBlank && (f[i] == ' ' || f[i] == 0);
                if (!bBlank) ulBlock = plat::GetU32(f + c.ulWidth - 6);
            } else {
                ulBlock = bJxb ? plat::GetU32(f) : CopyGetMemoBlock(f, c.ulWidth);
            }
            if (ulBlock) pStarts->insert(ulBlock);
        }
    }
    return true;
}

bool RecordHeld(const RECOVERY_TABLE &rt, std::uint32_t r, std::uint64_t ullSize)
{
    return r != 0 && rt.io.Offset(r) + rt.io.ulRecordLength <= ullSize;
}

// Finishes one log: redo of a commit in progress, otherwise undo.
INTERNAL_ERROR RecoverOne(std::uint32_t c, const std::string &strPath, bool *pbRecovered)
{
    *pbRecovered = false;
    TxnLog log;
    if (const INTERNAL_ERROR e = log.Open(strPath, Durable())) {
        if (e == ERR_TPS_LOG_DATA) return 0;   // not a log of ours, or too short: skipped
        return e;                                // open elsewhere (a live transaction): left alone
    }
    std::uint8_t ucState = 0;
    if (const INTERNAL_ERROR e = log.ReadState(&ucState)) return e;
    if (ucState == TXN_STATE_COMMITTED || ucState == TXN_STATE_ROLLED_BACK) return 0;   // kept or finished
    if (ucState != TXN_STATE_OPEN && ucState != TXN_STATE_ROLLING_BACK && ucState != TXN_STATE_COMMITTING &&
        ucState != TXN_STATE_UNDOING_COMMIT)
        return TblLogged(ERR_TPS_LOG_DATA, c, strPath.c_str());
    std::vector<TXN_ENTRY> aEntries;
    if (const INTERNAL_ERROR e = log.Scan(&aEntries, true)) return TblLogged(e, c, strPath.c_str());
    // Every table and index file the log names, held alone (a file open
    // elsewhere leaves the log for a later recovery). An index file that is
    // gone (a temporary one) has nothing left to finish.
    std::map<std::string, RECOVERY_TABLE> mapTables;
    RECOVERY_INDEXES stIndexes;
    for (const TXN_ENTRY &x : aEntries) {
        if (IsIndexEntry(x)) {
            std::uint64_t ullDev = 0, ullIno = 0;
            if (stIndexes.mapEntries.count(x.strFile) || !plat::GetPathIdentity(x.strFile, &ullDev, &ullIno)) continue;
            std::uint32_t ulEntry = 0;
            if (const INTERNAL_ERROR e = TxnRecoveryOpenIndex(c, x.strFile, x.ucIndexType, &ulEntry)) return e;
            stIndexes.mapEntries[x.strFile] = ulEntry;
            continue;
        }
        if (mapTables.count(x.strFile)) continue;
        if (const INTERNAL_ERROR e = OpenRecoveryTable(x.strFile, x.ucTableType, mapTables[x.strFile])) return e;
    }
    JEX_CRASH_POINT("txn.recover.after_open");
    const bool bRedo = ucState == TXN_STATE_COMMITTING;
    const bool bUndoCommit = ucState == TXN_STATE_UNDOING_COMMIT;
    struct PENDING_RELEASE {
        std::uint8_t ucMemoType;
        MEMO_RELEASE stBlocks;
        std::uint32_t ulOffset;   // of its entry in the log
    };
    std::map<std::string, std::vector<PENDING_RELEASE>> mapRelease;   // per table
    auto apply = [&](TXN_ENTRY &x) -> INTERNAL_ERROR {
        if (x.Subtype() == TXN_SUB_FULL_TEXT) {
            auto it = stIndexes.mapEntries.find(x.strFile);
            if (it == stIndexes.mapEntries.end()) return 0;
            TXN_FTS_CHANGE ch;
            std::vector<TXN_FTS_OP> ops;
            if (!TxnFtsDecode(x.aucDetail, x.aucData, &ch, &ops)) return TblLogged(ERR_TPS_LOG_DATA, c, strPath.c_str());
            ch.ucAnsi = x.ucAnsi;
            return TxnFtsRecoveryApply(c, it->second, ch, x.ucTableType == TBL_TYPE_JXB, ops);
        }
        if (IsKeyEntry(x)) {
            auto it = stIndexes.mapEntries.find(x.strFile);
            if (it == stIndexes.mapEntries.end()) return 0;
            TXN_KEY_REF r;
            if (!TxnDecodeKeyDetail(x.aucDetail, &r)) return TblLogged(ERR_TPS_LOG_DATA, c, strPath.c_str());
            return TxnRecoveryKey(c, it->second, r, x.ucAnsi, x.aucData.data(), std::uint32_t(x.aucData.size()),
                                  x.Subtype() == TXN_SUB_INSERT_KEY);
        }
        RECOVERY_TABLE &rt = mapTables[x.strFile];
        std::uint64_t ullSize = 0;
        if (!plat::GetFileSize(rt.stFile, &ullSize)) return TblLogged(ERR_FILE_OFFSET, c, x.strFile.c_str());
        if (!RecordHeld(rt, x.ulNumber, ullSize)) return 0;   // an append that never reached the file
        bool bChanged = false;
        switch (x.Subtype()) {
        case TXN_SUB_RECORD: return ApplyImage(rt.io, x.ulNumber, x.aucData);
        case TXN_SUB_RELEASE_MEMO:
            // Freed once the records are final (the undo of new values, see
            // below); the old values of a commit finished here stay unused,
            // as the server may have released them before its crash.
            return 0;
        case TXN_SUB_UNDO_APPEND:
            // An append the header never counted is cut off again below.
            if (x.ulNumber > rt.ulHeaderCount) {
                rt.ulCutAt = std::min(rt.ulCutAt, x.ulNumber);
                return 0;
            }
            return ApplyUndoAppend(rt.io, x.ulNumber, &bChanged);
        default: return TblLogged(ERR_BAD_REQUEST_CODE, c, strPath.c_str());
        }
    };
    auto finish = [&](INTERNAL_ERROR e) -> INTERNAL_ERROR {
        if (e) return TblLogged(e, c, strPath.c_str());
        JEX_CRASH_POINT("txn.recover.after_apply");
        return 0;
    };
    if (bRedo) {
        for (TXN_ENTRY &x : aEntries) {
            if (x.sKind != TXN_KIND_REDO || x.ucApplied) continue;
            if (const INTERNAL_ERROR e = finish(apply(x))) {
                // A redo that cannot finish is undone instead.
                (void)log.SetState(TXN_STATE_UNDOING_COMMIT);
                return e;
            }
            if (const INTERNAL_ERROR e = log.MarkApplied(x.ulOffset)) return e;
            x.ucApplied = 1;
        }
    } else {
        if (ucState == TXN_STATE_OPEN) {
            if (const INTERNAL_ERROR e = log.SetState(TXN_STATE_ROLLING_BACK)) return e;
        }
        for (std::size_t i = aEntries.size(); i-- > 0;) {
            TXN_ENTRY &x = aEntries[i];
            if (x.ucApplied) continue;
            bool bTake = x.sKind == TXN_KIND_UNDO;
            // A failed commit also puts back the stored images (all of them:
            // see UndoEntries).
            if (bUndoCommit && x.sKind == TXN_KIND_UNDO_REDO) bTake = true;
            if (!bTake) continue;
            if (const INTERNAL_ERROR e = finish(apply(x))) return e;
            // The new value of a write the transaction made: the server
            // releases such blocks only after their entry is marked, so an
            // entry found unmarked names blocks that were never released.
            // They are freed below, once the records are final, and the
            // entry stays unmarked: a recovery that ends before the log is
            // done sees it again and frees only blocks that are not free.
            if (x.Subtype() == TXN_SUB_RELEASE_MEMO && x.sKind == TXN_KIND_UNDO) {
                if (x.aucDetail.size() >= 14)
                    mapRelease[x.strFile].push_back({x.aucDetail[13],
                                                     MEMO_RELEASE{plat::GetU32(x.aucDetail.data() + 5),
                                                                  plat::GetU32(x.aucDetail.data() + 9)},
                                                     x.ulOffset});
                continue;
            }
            if (const INTERNAL_ERROR e = log.MarkApplied(x.ulOffset)) return e;
            x.ucApplied = 1;
        }
    }
    // JXB records the transaction deleted (redo) or appended (undo) join the
    // free chain, as the server's own commit and rollback do: a record whose
    // committed image was already deleted does not.
    std::map<std::pair<std::string, std::uint32_t>, bool> mapFree;   // {table, record} -> candidate
    for (const TXN_ENTRY &x : aEntries) {
        if (x.ucTableType != TBL_TYPE_JXB) continue;
        const auto key = std::make_pair(x.strFile, x.ulNumber);
        if (x.Subtype() == TXN_SUB_UNDO_APPEND) mapFree[key] = true;
        else if (bRedo && x.Subtype() == TXN_SUB_RECORD && x.sKind == TXN_KIND_UNDO_REDO && !mapFree.count(key))
            mapFree[key] = !x.aucData.empty() && !TblIsRecordDeleted(x.aucData[0], TBL_TYPE_JXB);
    }
    for (const auto &[key, bCandidate] : mapFree) {
        RECOVERY_TABLE &rt = mapTables[key.first];
        if (!bCandidate || key.second == 0 || key.second > rt.ulHeaderCount || key.second > rt.ulCount) continue;
        std::vector<std::uint8_t> rec(rt.io.ulRecordLength);
        if (const INTERNAL_ERROR e = rt.io.Read(key.second, rec.data())) return e;
        if (!TblIsRecordDeleted(rec[0], TBL_TYPE_JXB)) continue;
        if (const INTERNAL_ERROR e = RecoverPushFree(rt, key.second)) return e;
    }
    // Every mark of the tables goes: no live transaction can hold one, as
    // each table is held alone here.
    for (auto &[name, rt] : mapTables) {
        if (rt.ulCutAt != 0xFFFFFFFFu && rt.ulCutAt > rt.ulHeaderCount) {
            // The file ends where the header's count says, with a DBF's end mark.
            const std::uint64_t ullEnd = rt.io.Offset(rt.ulHeaderCount + 1);
            const std::uint8_t ucEof = 0x1A;
            if (!plat::SetEndOfFileAt(rt.stFile, ullEnd) ||
                (rt.io.ucType == TBL_TYPE_DBF && !plat::WriteFileAtExact(rt.stFile, &ucEof, 1, ullEnd)))
                return TblLogged(ERR_FILE_WRITE, c, name.c_str());
            JEX_CRASH_POINT("txn.recover.after_cut");
        }
        std::vector<std::uint8_t> rec(rt.io.ulRecordLength);
        for (std::uint32_t r = 1; r <= rt.ulCount; ++r) {
            if (const INTERNAL_ERROR e = rt.io.Read(r, rec.data())) return e;
            if (!rt.io.ClearMark(rec.data())) continue;
            if (const INTERNAL_ERROR e = rt.io.Write(r, rec.data())) return e;
            JEX_CRASH_POINT("txn.recover.after_mark");
        }
        if (Durable() && !plat::FlushFileBuffers(rt.stFile)) return TblLogged(ERR_FILE_WRITE, c, name.c_str());
    }
    // The blocks of the rolled-back values go back to the free list, each
    // only while no record refers into it and no block of it is free. A
    // failure leaves them unused and the log is finished all the same: the
    // server may hand the blocks out once it runs, and a later recovery of
    // this log must not free them then.
    for (const auto &[name, aRelease] : mapRelease) {
        auto it = mapTables.find(name);
        if (it == mapTables.end() || aRelease.empty()) continue;
        std::set<std::uint32_t> setStarts;
        if (!RecoveryMemoStarts(it->second, &setStarts)) continue;   // unreadable references: the blocks stay unused
        // In the order the transaction wrote them (the undo walked back), as
        // the server's own rollback releases them.
        std::vector<MEMO_RELEASE> a;
        const std::uint8_t ucMemoType = aRelease.front().ucMemoType;
        for (auto r = aRelease.rbegin(); r != aRelease.rend(); ++r)
            if (r->ucMemoType == ucMemoType) a.push_back(r->stBlocks);
        if (const INTERNAL_ERROR e = MemoRecoverRelease(name, it->second.io.ucType, ucMemoType, a, setStarts))
            LOG_ERROR(e, c, name.c_str());   // the blocks stay unused; the records are recovered
        JEX_CRASH_POINT("txn.recover.after_memo_release");
        // Done: a later recovery of a log that could not be finished leaves them.
        for (const PENDING_RELEASE &r : aRelease)
            if (const INTERNAL_ERROR e = log.MarkApplied(r.ulOffset)) return e;
    }
    stIndexes.Close(Durable());
    JEX_CRASH_POINT("txn.recover.before_done");
    mapTables.clear();
    *pbRecovered = true;
    // Deleting the log is what marks it done; only a log that stays gets its final state.
    if (gstConfigParams.ucKeepTpsLogs) {
        if (const INTERNAL_ERROR e = log.SetState(bRedo ? TXN_STATE_COMMITTED : TXN_STATE_ROLLED_BACK)) return e;
        JEX_CRASH_POINT("txn.recover.after_done");
        log.Close();
        return 0;
    }
    return log.CloseAndDelete();
}

bool MayRecover(std::uint32_t c)
{
    if (c == 0) return true;
    const USER_ENTRY *u = TblUser(c);
    if (!u) return false;
    // A dictionary login that has not been answered yet is no login.
    const COMM_ENTRY *ce = gpstCommTable ? &gpstCommTable[c] : nullptr;
    return !(ce && ce->lLoginTimeBase != COMM_LOGGED_IN && u->ulDictConnection != 0);
}

void ReplyStatus(std::uint32_t c, REQUEST_HEADER *pstHeader, INTERNAL_ERROR e)
{
    plat::PutU32(pstHeader->aucBytes + RPH_STATUS, e);
    if (USER_ENTRY *u = TblUser(c)) {
        u->usReplyHeaderLength = 4;
        u->ulDataLength = 0;
    }
}

// The connection's own log nodes and memo pieces, read on its own worker.
bool TpsUsesTable(std::uint32_t c, std::uint32_t ulTable)
{
    const TXN_CONN &x = Conn(c);
    for (const HEADER_NODE &n : x.aNodes)
        if (n.ulTable == ulTable && !n.ucClosed) return true;
    for (const MEMO_PIECE &p : x.aMemos)
        if (p.ulTable == ulTable) return true;
    return false;
}

struct HOOKS {
    HOOKS()
    {
        gpfnTpsUsesTable = TpsUsesTable;
        gpfnTpsRollback = TpsRollback;
        gpfnTpsDoTransaction = TpsDoTransaction;
        gpfnTpsRollbackToMark = TpsRollbackToMark;
        gpfnTpsLogRecordUpdate = TpsLogRecordUpdate;
        gpfnTpsLogRecordAppend = TpsLogRecordAppend;
        gpfnTpsCheckVisibility = TpsCheckVisibility;
        gpfnTpsLogMemoWrite = TpsLogMemoWrite;
    }
} gstHooks;

} // namespace

std::string TpsLogFolder()
{
    std::string s;
    if (!plat::PathResolve(gstConfigParams.acTpsLogFolder, s)) return std::string();
    return s;
}

INTERNAL_ERROR TpsBegin(std::uint32_t c)
{
    USER_ENTRY *u = TblUser(c);
    if (!u) return TblLogged(ERR_NO_THREAD_CONTEXT, c);
    if (u->ucInTransaction) return TblLogged(ERR_TPS_OUT_OF_SEQUENCE, c);
    TXN_CONN &x = Conn(c);
    x.aNodes.clear();
    const std::string strFolder = TpsLogFolder();
    if (strFolder.empty()) return TblLogged(ERR_FILE_NOT_OPENED, c, gstConfigParams.acTpsLogFolder);
    if (const INTERNAL_ERROR e = x.stLog.Create(strFolder, Durable())) return e;
    std::snprintf(u->szTpsLogName, sizeof u->szTpsLogName, "%s", x.stLog.Path().c_str());
    u->stTpsLog.lLogFile = std::int32_t(c);
    u->stTpsLog.ulLogEnd = TXN_BANNER_SIZE;
    u->stTpsLog.ulLargestImage = 0;
    u->ulMarkCounter = 1;
    u->ucInTransaction = 1;
    return 0;
}

INTERNAL_ERROR TpsCommit(std::uint32_t c)
{
    USER_ENTRY *u = TblUser(c);
    if (!u) return TblLogged(ERR_NO_THREAD_CONTEXT, c);
    if (!u->ucInTransaction) return TblLogged(ERR_TPS_OUT_OF_SEQUENCE, c);
    TXN_CONN &x = Conn(c);
    const std::uint32_t ulKeep = u->ulKeepLogTag;
    u->ucInTransaction = 0;
    // The log is durable before it says "commit"; a commit state that does
    // not reach it ends in a rollback, so nothing is applied on its word.
    INTERNAL_ERROR e = LogFullText(c);
    if (!e) e = FlushWrittenAtOnce(c);
    if (!e) e = x.stLog.Flush();
    JEX_CRASH_POINT("txn.commit.after_flush");
    if (!e) e = x.stLog.SetState(TXN_STATE_COMMITTING);
    if (e == ERR_TPS_FAILED) return e;   // the log broke: the transaction is aborted
    if (e) {
        LOG_ERROR(e, c, x.stLog.Path().c_str());
        u->ucInTransaction = 1;
        const INTERNAL_ERROR r = RollbackImpl(c, false);
        return r ? r : TblLogged(ERR_TPS_COMMIT_FAILED, c, x.stLog.Path().c_str());
    }
    JEX_CRASH_POINT("txn.commit.after_state");
    const std::vector<MARKED> aMarked = MarkedBy(c);
    for (HEADER_NODE &n : x.aNodes) {
        if (n.sKind != TXN_KIND_REDO || n.ucApplied || n.ucClosed) continue;
        if (n.ucSubtype == TXN_SUB_DELETE_KEY || n.ucSubtype == TXN_SUB_INSERT_KEY) {
            e = ApplyOwnKey(c, n);
        } else if (n.ucSubtype == TXN_SUB_FULL_TEXT) {
            e = ApplyOwnFullText(c, n);
        } else {
            TXN_ENTRY ent;
            e = x.stLog.Read(n.ulOffset, &ent);
            if (!e && (ent.sKind != n.sKind || ent.ulMark != n.ulMark)) e = ERR_TPS_LOG_DATA;
            if (!e && n.ucSubtype != TXN_SUB_RECORD) e = ERR_BAD_REQUEST_CODE;
            if (!e && ent.aucData.size() != gpstFileTable[n.ulTable].ulRecordLength) e = ERR_TPS_LOG_DATA;
            if (!e) e = ApplyImage(IoOf(n.ulTable), n.ulRecord, ent.aucData);
        }
        if (!e) e = x.stLog.MarkApplied(n.ulOffset);
        if (e) break;
        JEX_CRASH_POINT("txn.commit.after_apply");
    }
    if (!e) e = ClearMarks(c, aMarked, "txn.commit.after_mark");
    // A DBF header tells the date of the last update, as a write outside a
    // transaction leaves it.
    for (std::uint32_t ulTable : TablesOf(aMarked)) {
        if (e || gpstFileTable[ulTable].ucTableType != TBL_TYPE_DBF) continue;
        plat::CsGuard g(gcsTableHeader);
        e = DbfWriteHeader(ulTable, TBL_HEADER_COUNT, gpstFileTable[ulTable].ulRecordCount);
    }
    if (e) {
        LOG_ERROR(e, c, x.stLog.Path().c_str());
        return RollbackImpl(c, true);
    }
    FlushTables(TablesOf(aMarked));
    FlushIndexes(c);
    ReleaseMemoPieces(c, 0);
    JEX_CRASH_POINT("txn.commit.before_done");
    ReleaseVisibility(c);
    for (const MARKED &m : aMarked) WyxUpdateAfterCommit(c, m.ulTable, m.ulRecord, m.usHandle);
    RecycleDeleted(c, aMarked);
    if (ulKeep || gstConfigParams.ucKeepTpsLogs) {
        if (const INTERNAL_ERROR e2 = x.stLog.SetState(TXN_STATE_COMMITTED)) LOG_ERROR(e2, c, x.stLog.Path().c_str());
        JEX_CRASH_POINT("txn.commit.after_done");
    }
    EndTransaction(c, true, ulKeep);
    return 0;
}

INTERNAL_ERROR TpsRollback(std::uint32_t c, std::uint32_t)
{
    USER_ENTRY *u = TblUser(c);
    if (!u) return TblLogged(ERR_NO_THREAD_CONTEXT, c);
    if (!u->ucInTransaction) return TblLogged(ERR_TPS_OUT_OF_SEQUENCE, c);
    return RollbackImpl(c, false);
}

INTERNAL_ERROR TpsRollbackToMark(std::uint32_t c, std::uint32_t ulMark)
{
    USER_ENTRY *u = TblUser(c);
    if (!u) return TblLogged(ERR_NO_THREAD_CONTEXT, c);
    if (!u->ucInTransaction) return TblLogged(ERR_TPS_OUT_OF_SEQUENCE, c);
    TXN_CONN &x = Conn(c);
    auto first = std::find_if(x.aNodes.begin(), x.aNodes.end(), [&](const HEADER_NODE &n) { return n.ulMark >= ulMark; });
    if (first == x.aNodes.end()) return 0;
    const std::size_t nKeep = std::size_t(first - x.aNodes.begin());
    u->ucInTransaction = 0;
    INTERNAL_ERROR e = x.stLog.SetState(TXN_STATE_ROLLING_BACK);
    if (!e) e = UndoEntries(c, ulMark, false, "txn.rollback.after_undo");
    if (!e) RefreshFilters(c, ulMark);
    // A record whose every entry goes loses its mark and its node.
    std::vector<MARKED> aFreed;
    if (!e) {
        for (const MARKED &m : MarkedBy(c)) {
            const bool bEarlier = std::any_of(x.aNodes.begin(), x.aNodes.begin() + std::ptrdiff_t(nKeep), [&](const HEADER_NODE &n) {
                return n.ulTable == m.ulTable && n.ulRecord == m.ulRecord &&
                       (n.ucSubtype == TXN_SUB_RECORD || n.ucSubtype == TXN_SUB_UNDO_APPEND);
            });
            if (!bEarlier) aFreed.push_back(m);
        }
        e = ClearMarks(c, aFreed, "txn.rollback.after_mark");
    }
    if (!e) {
        {
            plat::CsGuard g(gcsTps);
            for (const MARKED &m : aFreed) VisRemove(gpstFileTable[m.ulTable], m.ulRecord, c);
        }
        RecycleDeleted(c, aFreed);
        ReleaseMemoPieces(c, ulMark);
        const std::uint32_t ulCut = x.aNodes[nKeep].ulOffset;
        x.aNodes.resize(nKeep);
        e = x.stLog.Truncate(ulCut);
        if (!e) e = RebuildKeyNodes(c);
        if (!e) e = x.stLog.SetState(TXN_STATE_OPEN);
    }
    u->ucInTransaction = 1;
    if (e) {
        LOG_ERROR(e, c, x.stLog.Path().c_str());
        return TpsAbort(c);
    }
    return 0;
}

INTERNAL_ERROR TpsAbort(std::uint32_t c)
{
    if (USER_ENTRY *u = TblUser(c)) {
        TXN_CONN &x = Conn(c);
        ReleaseVisibility(c);
        x.aNodes.clear();
        x.aMemos.clear();   // their blocks stay allocated: never released twice
        x.stLog.Close();
        ResetUser(*u);
    }
    return TblLogged(ERR_TPS_FAILED, c);
}

TPS_ENDED_FN gpfnTpsEnded = nullptr;

INTERNAL_ERROR TpsDoTransaction(std::uint32_t c, std::uint32_t ulStep)
{
    INTERNAL_ERROR e = 0;
    switch (ulStep) {
    case 1: return TpsBegin(c);
    case 2: e = TpsCommit(c); break;
    case 3: e = TpsRollback(c, 1); break;
    default: return TblLogged(ERR_BAD_COMMAND_VALUE, c);
    }
    const USER_ENTRY *u = TblUser(c);
    if (gpfnTpsEnded && u && !u->ucInTransaction) gpfnTpsEnded(c);
    return e;
}

INTERNAL_ERROR TpsRecoverLogs(std::uint32_t c, std::uint32_t *pulRecovered)
{
    *pulRecovered = 0;
    const std::string strFolder = TpsLogFolder();
    if (strFolder.empty()) return 0;
    INTERNAL_ERROR first = 0;
    for (const std::string &strPath : TxnListLogs(strFolder)) {
        bool bDone = false;
        const INTERNAL_ERROR e = RecoverOne(c, strPath, &bDone);
        if (e && !first) first = e;
        if (bDone) ++*pulRecovered;
    }
    if (first) LOG_ERROR(ERR_RECOVERY_FAILED, c, strFolder.c_str());
    else if (*pulRecovered) LOG_ERROR(ERR_RECOVERY_DONE, c, strFolder.c_str());
    return first ? ERR_RECOVERY_FAILED : 0;
}

void TpsTransaction(std::uint32_t c, REQUEST_HEADER *pstHeader)
{
    const std::int16_t sStep = plat::GetI16(pstHeader->aucBytes + RQH_INDEX);
    const INTERNAL_ERROR e = TpsDoTransaction(c, std::uint32_t(std::uint16_t(sStep)));
    if (!e) {
        if (USER_ENTRY *u = TblUser(c)) u->ucSqlTransactionMode = 3;
    }
    ReplyStatus(c, pstHeader, e);
}

void TpsFailedTransactionCleanup(std::uint32_t c, REQUEST_HEADER *pstHeader)
{
    INTERNAL_ERROR e = 0;
    if (!MayRecover(c)) {
        e = TblLogged(ERR_RECOVERY_FAILED, c, "recovery before login");
    } else {
        std::uint32_t n = 0;
        e = TpsRecoverLogs(c, &n);
    }
    ReplyStatus(c, pstHeader, e);
}

void TpsLogKey(std::uint32_t c, REQUEST_HEADER *pstHeader)
{
    const std::uint16_t usHandle = plat::GetU16(pstHeader->aucBytes + RQH_HANDLE);
    const std::int16_t sSlot = plat::GetI16(pstHeader->aucBytes + RQH_INDEX);
    const std::int16_t sTag = plat::GetI16(pstHeader->aucBytes + RQH_TAG);
    const std::uint8_t ucPad = pstHeader->aucBytes[RQH_FLAGS];
    const std::uint32_t ulRecord = plat::GetU32(pstHeader->aucBytes + RQH_RECORD);
    const USER_ENTRY *u = TblUser(c);
    INTERNAL_ERROR e = 0;
    std::uint32_t ulTable = 0, ulEntry = 0;
    if (sTag > 49 || sTag < -1) e = TblLogged(ERR_BAD_TAG_NUMBER, c);
    else if (!u || usHandle == 0 || usHandle >= u->usHandleCapacity) e = TblLogged(ERR_BAD_WORK_AREA, c);
    else if (sSlot < 0 || sSlot > 14) e = TblLogged(ERR_BAD_INDEX_NUMBER, c);
    else if ((e = IndexFromWorkAreaSlot(c, usHandle, sSlot, &ulEntry)) == 0 && (e = TblGetTable(c, usHandle, &ulTable)) == 0) {
        if (!TpsLogsKeysOf(c, usHandle) || gpstFileTable[ulTable].pstRecordCache) {
            e = TblLogged(ERR_IN_TRANSACTION, c, gpstFileTable[ulTable].acTableName);
        } else {
            TXN_KEY_REF r{c, 0, ulRecord, usHandle, sSlot, sTag, ucPad, 0};
            TXN_KEY_ORDER k;
            e = TxnKeyResolve(&r, &k);
            if (!e && (!u->pucDataBuffer || u->ulDataLength < k.ulKeyLength || u->ulDataLength > u->ulDataBufferSize))
                e = TblLogged(ERR_BAD_DATA_POINTER, c, k.strIndex.c_str());
            if (!e) {
                std::vector<std::uint8_t> key(u->pucDataBuffer, u->pucDataBuffer + k.ulKeyLength);
                e = TpsLogKeyChange(c, usHandle, sSlot, sTag, ulRecord, ucPad, TPS_KEY_OP::Removed, key.data(), nullptr,
                                    u->ulMarkCounter);
            }
            if (USER_ENTRY *pu = TblUser(c)) ++pu->ulMarkCounter;
        }
    }
    ReplyStatus(c, pstHeader, e);
}

std::uint32_t TpsRecordOwner(std::uint32_t ulTable, std::uint32_t r)
{
    if (!gpstFileTable || ulTable == 0 || ulTable >= gulFileTableSize) return 0;
    plat::CsGuard g(gcsTps);
    const TPS_VISIBILITY_NODE *n = VisFind(gpstFileTable[ulTable], r);
    return n ? n->ulOwner : 0;
}

bool TpsLogsKeysOf(std::uint32_t c, std::uint16_t usHandle)
{
    const USER_ENTRY *u = TblUser(c);
    std::uint32_t ulTable = 0;
    if (!u || !u->ucInTransaction || !u->pulHandleArray || usHandle == 0 || usHandle >= u->usHandleCapacity) return false;
    const std::uint32_t ulWa = u->pulHandleArray[usHandle];
    if (!ulWa || ulWa >= gulWorkAreaTableSize) return true;   // the request's own lookup answers for it
    ulTable = gpstWorkAreaTable[ulWa].ulOpenTable;
    return !(ulTable && ulTable < gulFileTableSize && gpstFileTable[ulTable].ucNoTransaction);
}

INTERNAL_ERROR TpsLogKeyChange(std::uint32_t c, std::uint16_t usHandle, std::int16_t sSlot, std::int16_t sTag,
                               std::uint32_t ulRecord, std::uint8_t ucPad, TPS_KEY_OP eOp, const std::uint8_t *pucKey,
                               const std::uint8_t *pucNewKey, std::uint32_t ulMark)
{
    const USER_ENTRY *u = TblUser(c);
    if (!u || !u->ucInTransaction) return TblLogged(ERR_IN_TRANSACTION, c);
    std::uint32_t ulTable = 0;
    if (const INTERNAL_ERROR e = TblGetTable(c, usHandle, &ulTable)) return e;
    if (gpstFileTable[ulTable].pstRecordCache) return TblLogged(ERR_IN_TRANSACTION, c, gpstFileTable[ulTable].acTableName);
    TXN_KEY_REF r{c, 0, ulRecord, usHandle, sSlot, sTag, ucPad, 0};
    TXN_KEY_ORDER k;
    if (const INTERNAL_ERROR e = TxnKeyResolve(&r, &k)) return e;
    switch (eOp) {
    case TPS_KEY_OP::Insert: return LogKeyInsert(c, ulTable, r, k, pucKey, ulMark);
    case TPS_KEY_OP::Delete: return LogKeyDelete(c, ulTable, r, k, pucKey, ulMark);
    case TPS_KEY_OP::Update: {
        if (std::memcmp(pucKey, pucNewKey, k.ulKeyLength) == 0) return 0;   // the record keeps its key
        const std::size_t nNodes = Conn(c).aNodes.size();
        const TXN_KEY_SNAPSHOT stSnap = TxnKeySnapshot(r);
        if (const INTERNAL_ERROR e = LogKeyDelete(c, ulTable, r, k, pucKey, ulMark)) return e;
        const INTERNAL_ERROR e = LogKeyInsert(c, ulTable, r, k, pucNewKey, ulMark);
        if (e && e != ERR_TPS_FAILED) {
            CutBack(c, nNodes);
            TxnKeyRestore(r, stSnap);
        }
        return e;
    }
    case TPS_KEY_OP::Removed: {
        std::vector<TXN_ENTRY> a{KeyEntry(gpstFileTable[ulTable], r, k, TXN_KIND_UNDO, TXN_SUB_INSERT_KEY, ulMark, pucKey)};
        return AppendKeyEntries(c, a, ulTable, r);
    }
    }
    return TblLogged(ERR_BAD_COMMAND_VALUE, c);
}

INTERNAL_ERROR TpsLogVarcharWrite(std::uint32_t c, std::uint16_t usHandle, std::uint32_t ulTable, const MEMO_WRITE &w,
                                  std::uint32_t ulFieldOffset, std::uint32_t *pulBlock)
{
    *pulBlock = 0;
    USER_ENTRY *u = TblUser(c);
    if (!u || !u->ucInTransaction) return TblLogged(ERR_TPS_OUT_OF_SEQUENCE, c);
    OPEN_TABLE &t = gpstFileTable[ulTable];
    const COLUMN_ENTRY *pc = MemoColumnAt(t, ulFieldOffset, true);
    if (!pc) return TblLogged(ERR_BAD_COMMAND_VALUE, c, t.acTableName);
    // The value and its reference are one operation: a mark of their own,
    // so that a failure takes back exactly these two.
    TXN_CONN &x = Conn(c);
    if (!x.aNodes.empty() && x.aNodes.back().ulMark >= u->ulMarkCounter) u->ulMarkCounter = x.aNodes.back().ulMark + 1;
    if (!x.aMemos.empty() && x.aMemos.back().ulMark >= u->ulMarkCounter) u->ulMarkCounter = x.aMemos.back().ulMark + 1;
    const std::uint32_t ulMark = u->ulMarkCounter;
    const std::size_t nNodes = x.aNodes.size(), nMemos = x.aMemos.size();
    bool bNewSpace = false;
    if (const INTERNAL_ERROR e = TpsLogMemoWrite(c, ulTable, w, pulBlock, &bNewSpace)) return e;
    // The record learns the new reference as a logged image: the table keeps
    // the committed one (and the committed value its blocks) until commit.
    std::vector<std::uint8_t> img;
    INTERNAL_ERROR e = OwnImage(c, ulTable, w.ulRecord, &img);
    if (!e) IoOf(ulTable).ClearMark(img.data());
    RC4_STATE *pCipher = nullptr;
    const std::uint32_t ulStart = t.ucTableType == TBL_TYPE_JXB ? 1u + t.usRecordPrefix : 1u;
    if (!e && TblIsRecordEncrypted(img[0], t.ucTableType)) {
        std::uint32_t ulWa = 0;
        if (TblGetWorkArea(c, usHandle, &ulWa) == 0 && gpstWorkAreaTable[ulWa].ucEncryptOn)
            pCipher = gpstWorkAreaTable[ulWa].pstCipher;
        if (!pCipher) e = TblLogged(ERR_BAD_ENCRYPTION_PASSWORD, c, t.acTableName);
        else if (ulStart < t.ulRecordLength)
            CryptDecryptBlock(w.ulRecord, img.data() + ulStart, img.data() + ulStart, pCipher, t.ulRecordLength - ulStart);
    }
    if (!e) {
        MemoFormatVarcharRef(img.data() + pc->usOffset, pc->usLength, *pulBlock, w.ulTotal, t.ucTableType == TBL_TYPE_JXB);
        if (pCipher && ulStart < t.ulRecordLength)
            CryptEncryptBlock(w.ulRecord, img.data() + ulStart, img.data() + ulStart, pCipher, t.ulRecordLength - ulStart);
        e = TpsLogRecordUpdate(ulTable, w.ulRecord, usHandle, img.data(), c, ulMark);
    }
    if (e) {
        // The value's entries go and its new blocks with them (the caller
        // holds the memo lock); an aborted transaction keeps its blocks.
        if (e != ERR_TPS_FAILED && x.aMemos.size() > nMemos) {
            const MEMO_PIECE p = x.aMemos.back();
            x.aMemos.resize(nMemos);
            // Only once the log no longer names them (else recovery frees them).
            if (CutBack(c, nNodes)) {
                MEMO_FILE m = MemoFileOf(t);
                if (const INTERNAL_ERROR e2 = MemoReleaseBlocks(m, MEMO_RELEASE{p.ulNewBlock, p.ulNewBlocks}))
                    LOG_ERROR(e2, c, t.acTableName);
            }
        }
        *pulBlock = 0;
        return e;
    }
    u->ulMarkCounter = ulMark + 1;
    return 0;
}

void TpsAdoptMemoValue(std::uint32_t c, std::uint32_t ulTable, std::uint32_t ulRecord, std::uint16_t usHandle,
                       std::uint32_t ulMark, std::uint32_t ulOldBlock, std::uint32_t ulOldBlocks,
                       std::uint32_t ulNewBlock, std::uint32_t ulNewBlocks)
{
    const USER_ENTRY *u = TblUser(c);
    if (!u || !u->ucInTransaction || ulNewBlock == 0) return;
    try {
        Conn(c).aMemos.push_back({ulTable, ulRecord, usHandle, ulMark, ulOldBlock, ulOldBlocks, ulNewBlock, ulNewBlocks, 0});
    } catch (const std::bad_alloc &) {
        // Not adopted: both values stay allocated (space lost, never used twice).
    }
}

bool TpsOwnsMemoBlock(std::uint32_t c, std::uint32_t ulTable, std::uint32_t ulBlock, std::uint32_t *pulLength)
{
    *pulLength = 0;
    const USER_ENTRY *u = TblUser(c);
    if (!u || !u->ucInTransaction || ulBlock == 0) return false;
    for (const MEMO_PIECE &p : Conn(c).aMemos) {
        if (p.ulTable == ulTable && p.ulNewBlock == ulBlock) {
            *pulLength = p.ulNewLength;
            return true;
        }
    }
    return false;
}

INTERNAL_ERROR TpsCloseIndexCheck(std::uint32_t c, std::uint32_t ulEntry)
{
    const USER_ENTRY *u = TblUser(c);
    if (!u || !u->ucInTransaction || !gpstIndexTable || ulEntry == 0 || ulEntry >= gulIndexTableEntries) return 0;
    TXN_CONN &x = Conn(c);
    const bool bMine = std::any_of(x.aNodes.begin(), x.aNodes.end(),
                                   [&](const HEADER_NODE &n) { return n.ulEntry == ulEntry && !n.ucClosed; });
    if (!bMine && !TxnKeyEntryHasNodes(ulEntry)) return 0;
    INDEX_ENTRY &e = gpstIndexTable[ulEntry];
    // Uncommitted key changes of a file would be lost with it; a temporary
    // file's changes are let go (commit and rollback pass over them).
    if (e.ucTemporary != INDEX_TEMPORARY_EXEMPT) return TblLogged(ERR_IN_TRANSACTION, c, e.szFileName);
    for (auto it = x.aNodes.rbegin(); it != x.aNodes.rend(); ++it)
        if (it->ulEntry == ulEntry) it->ucClosed = 1;
    TxnKeyForgetEntry(c, ulEntry);
    return 0;
}

void TpsSetLogTag(std::uint32_t c, REQUEST_HEADER *pstHeader)
{
    if (USER_ENTRY *u = TblUser(c)) u->ulKeepLogTag = plat::GetU32(pstHeader->aucBytes + RQH_INDEX);
    ReplyStatus(c, pstHeader, 0);
}

void TpsGetKeptLog(std::uint32_t c, REQUEST_HEADER *pstHeader)
{
    USER_ENTRY *u = TblUser(c);
    KEPT_LOG k{0, std::string()};
    {
        plat::CsGuard g(gcsKeptLogs);
        if (!gdqKeptLogs.empty()) {
            k = gdqKeptLogs.back();
            gdqKeptLogs.pop_back();
        }
    }
    INTERNAL_ERROR e = 0;
    if (u && k.strName.size() > u->ulDataBufferSize) e = TblLogged(ERR_NO_MEMORY, c, k.strName.c_str());
    plat::PutU32(pstHeader->aucBytes + RPH_STATUS, e);
    plat::PutU32(pstHeader->aucBytes + 4, e ? 0 : k.ulTag);
    pstHeader->aucBytes[8] = 0;
    if (!u) return;
    u->usReplyHeaderLength = 9;
    u->ulDataLength = 0;
    if (!e && !k.strName.empty()) {
        std::memcpy(u->pucDataBuffer, k.strName.data(), k.strName.size());
        u->ulDataLength = std::uint32_t(k.strName.size());
    }
}
