// The request builders of the table object: open, positioning with
// read-ahead, locks, record count, memo reads and the table set command.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string.h>   // explicit_bzero
#include <vector>

#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "client/vuk_index.h"
#include "client/vuk_requests.h"
#include "client/vuk_string.h"
#include "client/vuk_utility.h"
#include "client/vuk_table.h"
#include "dictionary/dd_table_cipher.h"
#include "platform/byteorder.h"
#include "platform/file.h"
#include "runtime/alloc.h"
#include "runtime/server_tables.h"
#include "table/table_tables.h"
#include "table/work_area.h"

namespace {

constexpr std::uint32_t kOpenReplyCapacity = 65495;

using HDR = VUK_HEADER;

// One request; *pulGot (when given) the reply's data length as received.
std::uint32_t Send(CCONNECTION *c, const char *pszName, const HDR &h, std::uint8_t *pucReply, std::uint16_t usReply,
                   const std::uint8_t *pucData = nullptr, std::uint32_t ulData = 0, std::uint8_t *pucInto = nullptr,
                   std::uint32_t ulCapacity = 0, std::uint32_t *pulGot = nullptr, bool bRaw = false)
{
    return VukSendHeader(c, pszName, h, pucReply, usReply, pucData, ulData, pucInto, ulCapacity, pulGot, bRaw);
}

// A request answered with a record image: the table file's change stamp is
// read before it is sent (a change while it runs makes later checks fail,
// never pass), and the image goes into the record buffer when the reply
// names a record at +ulAt (always with kAlways).
constexpr std::uint32_t kAlways = 0xFFFFFFFFu;
std::uint32_t SendForRecord(CTABLE &t, const char *pszName, const HDR &h, std::uint8_t *r, std::uint16_t usReply,
                            const std::uint8_t *pucData, std::uint32_t ulData, std::uint32_t ulAt,
                            std::uint32_t *pulNew)
{
    const std::uint64_t ullStamp = t.ChangeStamp();
    // The image arrives beside the record buffer (a reply without a record
    // leaves the buffer as it was); short records on the stack, as this
    // runs once a positioning call.
    std::uint8_t aucShort[512];
    std::vector<std::uint8_t> vLong;
    std::uint8_t *pucImage = aucShort;
    if (t.ulRecordLength > sizeof aucShort) {
        vLong.resize(t.ulRecordLength);
        pucImage = vLong.data();
    }
    if (std::uint32_t e = Send(t.pConnection, pszName, h, r, usReply, pucData, ulData, pucImage, t.ulRecordLength))
        return e;
    const std::uint32_t ulNew = ulAt == kAlways ? 1 : plat::GetU32(r + ulAt);
    if (pulNew) *pulNew = ulNew;
    if (ulNew) std::memcpy(t.pucRecord, pucImage, t.ulRecordLength);
    t.ullLastStamp = ullStamp;
    return 0;
}

// Index handle, tag and key-type byte of an order request at +3, +5, +7.
void OrderAt3(HDR &h, const VUK_ORDER &o)
{
    h.U16(3, o.usIndexHandle);
    h.U16(5, o.usTag);
    h.U8(7, o.ucKeyType);
}

} // namespace

std::uint64_t CTABLE::ChangeStamp() const
{
    // Every write of any connection to the table file goes through the one
    // handle of its open-table entry, which replaces its stamp; records
    // this object holds are current only while the stamp is unchanged.
    if (!pConnection || !usServerHandle || !gpstFileTable) return 0;
    const std::uint32_t ulConnection = pConnection->ulServerConnection;
    // Every check of the lookup (TblGetTable), on the links found last
    // time: the same answer whenever they all hold.
    const std::uint32_t ulWa = ulStampWorkArea, ulKnown = ulStampTable;
    if (ulWa && ulKnown && gpstUserTable && ulConnection < gulUserTableEntries && ulWa < gulWorkAreaTableSize &&
        ulKnown < gulFileTableSize) {
        const USER_ENTRY &u = gpstUserTable[ulConnection];
        if (usServerHandle < u.usHandleCapacity && u.pulHandleArray && u.pulHandleArray[usServerHandle] == ulWa &&
            gpstWorkAreaTable[ulWa].ulOpenTable == ulKnown)
            return plat::FileChangeStamp(gpstFileTable[ulKnown].hTableFile);
    }
    std::uint32_t ulTable = 0;
    if (TblGetTable(ulConnection, usServerHandle, &ulTable) != 0) {
        ulStampWorkArea = ulStampTable = 0;
        return 0;
    }
    // The lookup checked the connection and the handle.
    ulStampWorkArea = gpstUserTable[ulConnection].pulHandleArray[usServerHandle];
    ulStampTable = ulTable;
    return plat::FileChangeStamp(gpstFileTable[ulTable].hTableFile);
}

std::uint32_t CTABLE::vqOpenTable()
{
    if (bInMemory) return MemRefuse("vqOpenTable");
    HDR h(87, 0, 18);
    const bool bReadOnly = (ucRights & 0x0E) == 0;
    h.U16(3, bShared ? 1 : 0);
    h.U16(5, bReadOnly ? 1 : 0);
    std::uint8_t ucKind;
    if (pConnection->usServerKind != 1 && ucLockType == 1) ucKind = 1;
    else ucKind = usTableType == VUK_TABLE_NTX ? 2 : usTableType == VUK_TABLE_CDX ? 3 : 4;
    h.U8(7, ucKind);
    h.U8(8, ucRightsChecking == 1 ? 1 : 0);
    h.U8(9, ucCharType == 1 ? 1 : 0);
    h.U8(10, usTableType != VUK_TABLE_NTX && ulDictionaryId == 0 ? 1 : 0);
    h.U8(11, bDictionaryFile ? 3 : usTableType == VUK_TABLE_JXB ? 2 : 1);
    h.U32(12, 0);
    // In-process opens send 1 here: the answer always carries the handle
    // (16 bytes), the served client's handle reservation is kept and the
    // sharing checks apply as to any client.
    h.U8(16, 1);
    h.U8(17, bServerNamed ? 1 : 0);
    std::vector<std::uint8_t> data(11, 0);
    std::memcpy(data.data(), szAlias, std::min<std::size_t>(std::strlen(szAlias), 10));
    data.insert(data.end(), szPath, szPath + std::strlen(szPath));
    data.push_back(0);
    // A JXB table of a dictionary that has a table password takes it with
    // the open: the engine needs it for the descriptors of an encrypted
    // one, and answers them enciphered with it.
    DD_TABLE_SECRET stPassword;
    if (usTableType == VUK_TABLE_JXB && ulDictionaryId != 0 && !bDictionaryFile) DdTablePasswordOf(*this, stPassword);
    if (stPassword.ac[0]) {
        h.U8(11, 4);
        data.insert(data.end(), stPassword.ac, stPassword.ac + std::strlen(stPassword.ac) + 1);
    }
    struct DATA_WIPE {
        std::vector<std::uint8_t> &v;
        ~DATA_WIPE() { explicit_bzero(v.data(), v.size()); }
    } stDataWipe{data};

    auto *pucReply = static_cast<std::uint8_t *>(MEM_ALLOC(kOpenReplyCapacity));
    if (!pucReply) return JexSetLastError(5001, nullptr);
    std::uint8_t r[16] = {};
    std::uint32_t ulGot = 0;
    std::uint32_t e = Send(pConnection, "vqOpenTable", h, r, 16, data.data(), std::uint32_t(data.size()), pucReply,
                           kOpenReplyCapacity, &ulGot);
    if (!e) {
        usServerHandle = plat::GetU16(r + 14);
        ucOpenState = VUK_OPEN_IN_USE;
        std::uint32_t ulAt = 0;
        if (bServerNamed) {
            const std::size_t n = strnlen(reinterpret_cast<char *>(pucReply), ulGot);
            if (n < sizeof szPath) std::memcpy(szPath, pucReply, n + 1);
            ulAt = std::uint32_t(n + 1);
        }
        // The data end with one NUL; the structural index's two values
        // follow the header when +9 is set.
        std::uint32_t ulHeader = ulGot > ulAt ? ulGot - ulAt - 1 : 0;
        const bool bStructural = r[9] != 0 && ulHeader >= 4;
        if (bStructural) ulHeader -= 4;
        if (stPassword.ac[0]) DecipherOpenDescriptors(pucReply + ulAt, ulHeader, stPassword.ac);
        e = CheckHeader(pucReply + ulAt, ulHeader);
        if (!e && stPassword.ac[0] && bEncrypted) e = EnableDictionaryTableEncryption(pucReply + ulAt, stPassword.ac);
        if (!e && bEncryptionEnabled && plat::GetU32(r + 10) != 0 && r[8] == 0)
            e = JexSetInternalError(5096, __FILE__, __LINE__);
        if (!e && bStructural) {
            const std::uint16_t usIndex = plat::GetU16(pucReply + ulAt + ulHeader);
            const std::uint16_t usTags = plat::GetU16(pucReply + ulAt + ulHeader + 2);
            for (std::uint16_t t = 0; t < usTags; ++t) {
                VUK_ORDER o;
                o.usIndexHandle = usIndex;
                o.usTag = t;
                o.ucIndexKind = usTableType == VUK_TABLE_JXB ? 6 : 3;
                o.bAutomatic = true;
                vqReadTagName(o);
                orders.push_back(o);
            }
            // The index file and order objects of the structural index.
            e = CINDEX_FILE::OpenStructuralIndex(this, usIndex, usTags, true, nullptr);
        }
    }
    MemFree(pucReply);
    if (!e && ucOpenState) e = GotoTop();
    return e;
}

std::uint32_t CTABLE::OpenIndexFile(const char *pszFile, std::uint8_t ucKind, std::uint16_t usOrders)
{
    HDR h(8, usServerHandle, 8);
    h.U16(3, bShared ? 1 : 0);
    h.U16(5, ucRights == 1 ? 1 : 0);
    h.U8(7, ucKind);
    std::vector<std::uint8_t> data(pszFile, pszFile + std::strlen(pszFile));
    data.push_back(0);
    std::uint8_t r[8] = {};
    if (std::uint32_t e = Send(pConnection, "vqIndexOpen", h, r, 8, data.data(), std::uint32_t(data.size())))
        return e;
    const std::uint16_t usIndex = plat::GetU16(r + 4);
    const std::uint16_t usCount = ucKind == 1 ? 1 : std::max<std::uint16_t>(usOrders, 1);
    for (std::uint16_t t = 0; t < usCount; ++t) {
        VUK_ORDER o;
        o.usIndexHandle = usIndex;
        o.usTag = ucKind == 1 ? 0xFFFF : t;
        o.ucIndexKind = ucKind;
        if (ucKind == 1) {
            char acBase[257] = {};
            VukExtractPathPart(5, pszFile, acBase, sizeof acBase);
            std::strncpy(o.szTag, acBase, 10);
            VukStrUpr(o.szTag);
        } else if (std::uint32_t e = vqReadTagName(o)) {
            return e;
        }
        orders.push_back(o);
    }
    return 0;
}

std::uint32_t CTABLE::vqReadTagName(VUK_ORDER &o)
{
    if (bInMemory) return MemRefuse("vqReadTagName");
    HDR h(33, usServerHandle, 7);
    h.U16(3, o.usIndexHandle);
    h.U16(5, o.usTag);
    std::uint8_t r[18] = {};
    std::vector<std::uint8_t> tag(2048);
    if (std::uint32_t e = Send(pConnection, "vqReadTagHeader", h, r, 18, nullptr, 0, tag.data(),
                               std::uint32_t(tag.size())))
        return e;
    std::memcpy(o.szTag, r + 4, 10);
    o.szTag[10] = 0;
    for (int i = 9; i >= 0 && (o.szTag[i] == ' ' || o.szTag[i] == 0); --i) o.szTag[i] = 0;
    return 0;
}

const VUK_ORDER *CTABLE::FindOrder(const char *pszTag) const
{
    for (const VUK_ORDER &o : orders)
        if (VukStrCmpI(o.szTag, pszTag) == 0) return &o;
    return nullptr;
}

std::uint32_t CTABLE::vqCloseTable()
{
    if (bInMemory) return 0;
    if (!usServerHandle) return 0;
    HDR h(3, usServerHandle, 7);
    std::uint8_t r[4];
    const std::uint32_t e = Send(pConnection, "vqCloseTable", h, r, 4);
    usServerHandle = 0;
    return e;
}

namespace {

void OrderFields(HDR &h, const VUK_ORDER *o)
{
    if (o) {
        h.U16(3, o->usIndexHandle);
        h.U8(5, 1);
        h.U16(6, o->usTag);
        h.U8(8, o->ucKeyType);
    } else {
        h.U16(3, 0xFFFF);
        h.U8(5, 1);
        h.U16(6, 0xFFFF);
        h.U8(8, 0);
    }
}

} // namespace

std::uint32_t CTABLE::vqGoTop(const VUK_ORDER *o)
{
    if (bInMemory) return MemVqGoTop();
    // Nothing was sent on the connection since this go-top (in this order)
    // and no connection changed the table: the answer would be the same.
    if (bGoTopNoted && ulGoTopCounter == pConnection->ulRequestCounter && pGoTopOrder == o &&
        ullGoTopStamp == ChangeStamp()) {
        if (!bRecordValid) bBof = bEof = true;
        return 0;
    }
    DiscardReadAhead();
    HDR h(82, usServerHandle, 13);
    OrderFields(h, o);
    h.U32(9, 0);
    std::uint8_t r[17] = {};
    std::uint32_t ulNew = 0;
    if (std::uint32_t e = SendForRecord(*this, "vqGoTop", h, r, 17, nullptr, 0, 4, &ulNew)) return e;
    if (r[12]) {
        ucFilterLevel = r[12] == 3 ? 1 : r[12] == 1 ? 2 : 3;
        ulFilterCount = plat::GetU32(r + 13);
    }
    ApplyRecord(ulNew, true);
    pGoTopOrder = o;
    bGoTopNoted = true;
    ulGoTopCounter = pConnection->ulRequestCounter;
    ullGoTopStamp = ullLastStamp;
    return 0;
}

std::uint32_t CTABLE::vqGoBottom(const VUK_ORDER *o)
{
    if (bInMemory) return o ? MemRefuse("vqGoBottom") : MemGotoBottom();
    DiscardReadAhead();
    HDR h(o ? 83 : 22, usServerHandle, o ? 13 : 9);
    OrderFields(h, o);
    std::uint8_t r[17] = {};
    std::uint32_t ulNew = 0;
    if (std::uint32_t e = SendForRecord(*this, "vqGoBottom", h, r, o ? 17 : 12, nullptr, 0, 4, &ulNew)) return e;
    ApplyRecord(ulNew, true);
    return 0;
}

std::uint32_t CTABLE::vqGoTo(std::uint32_t ulTarget)
{
    if (bInMemory) return MemVqGoTo(ulTarget);
    if (FindCachedRecord(ulTarget)) return 0;
    DiscardReadAhead();
    HDR h(19, usServerHandle, 7);
    h.U32(3, ulTarget);
    std::uint8_t r[4];
    if (std::uint32_t e = SendForRecord(*this, "vqGoTo", h, r, 4, nullptr, 0, kAlways, nullptr)) return e;
    ulRecord = ulTarget;
    ExpandRestrictedRecords(pucRecord, 1, false);
    DecipherArrivedRecord(pucRecord, ulTarget);
    bRecordValid = true;
    bBof = bEof = false;
    if (ulRecordCount < ulTarget) ulRecordCount = ulTarget;
    ResetMemoColumns();
    AfterPositioning();
    return 0;
}

std::uint32_t CTABLE::vqReadRecord()
{
    if (bInMemory) return MemVqReadRecord();
    HDR h(19, usServerHandle, 7);
    h.U32(3, ulRecord);
    std::uint8_t r[4];
    if (std::uint32_t e = SendForRecord(*this, "vqReadRecord", h, r, 4, nullptr, 0, kAlways, nullptr)) return e;
    ExpandRestrictedRecords(pucRecord, 1, false);
    DecipherArrivedRecord(pucRecord, ulRecord);
    ResetMemoColumns();
    AfterPositioning();
    return 0;
}

std::uint32_t CTABLE::vqLockAndRead(bool *pbLocked)
{
    if (bInMemory) return MemRefuse("vqLockAndRead");
    *pbLocked = false;
    HDR h(70, usServerHandle, 7);
    h.U32(3, ulRecord);
    std::uint8_t r[5] = {};
    const std::uint64_t ullStamp = ChangeStamp();
    std::vector<std::uint8_t> img(ulRecordLength);
    std::uint32_t ulGot = 0;
    if (std::uint32_t e = Send(pConnection, "vqLockAndRead", h, r, 5, nullptr, 0, img.data(), ulRecordLength, &ulGot))
        return e;
    *pbLocked = r[4] == 1;
    if (*pbLocked && ulGot >= ulRecordLength) {
        std::memcpy(pucRecord, img.data(), ulRecordLength);
        DecipherArrivedRecord(pucRecord, ulRecord);
        ullLastStamp = ullStamp;
        ResetMemoColumns();
        AfterPositioning();
    }
    return 0;
}

std::uint32_t CTABLE::vqSkip(std::int32_t n, const VUK_ORDER *o, const VUK_SKIP_KEY *pKey)
{
    if (bInMemory) return MemVqSkip(n, o);
    // Past either end of a run in an order, the skip counts from the run's
    // last record, where the server stands: its place there needs no key.
    std::uint32_t ulFrom = (bRecordValid || !bBof) ? ulRecord : 0;
    std::int32_t lSend = n;
    bool bFromServerPlace = false;
    // The stamp is read once: a skip inside the run reads nothing else of
    // the server.
    const bool bHadRun = usReadAheadHeld != 0;
    const std::uint64_t ullFirstStamp = bHadRun ? ChangeStamp() : 0;
    const bool bRunCurrent = bHadRun && ullReadAheadStamp == ullFirstStamp;
    if (o && bRunCurrent && pReadAheadOrder == o) {
        const std::int64_t llLast = usReadAheadHeld - 1;
        const std::int64_t llTarget = std::int64_t(sReadAheadPosition) + std::int64_t(n) * sReadAheadDirection;
        const std::int64_t llCount = (llTarget - llLast) * sReadAheadDirection;
        if (llTarget > llLast && !bReadAheadFull) {
            // The run ended where the order did, and nothing changed since.
            DiscardReadAhead();
            bRecordValid = false;
            if (sReadAheadDirection > 0) {
                if (pRecordCache) pRecordCache->ClearLastOfBatch();
                ulRecord = ulRecordCount + 1;
                bEof = true;
                bBof = false;
            } else {
                ulRecord = 0;
                bBof = true;
                bEof = false;
            }
            return 0;
        }
        // Also from the run's last record itself: the server stands there,
        // so the walk on needs no key built here nor found there (a server
        // moved off it meanwhile answers no records, and the key follows).
        if ((llTarget < 0 || llTarget > llLast) && bReadAheadFull && llCount >= INT32_MIN && llCount <= INT32_MAX) {
            ulFrom = plat::GetU32(readAhead.data() + std::size_t(llLast) * (ulRecordLength + 4));
            lSend = std::int32_t(llCount);
            bFromServerPlace = true;
        }
    }
    if (ServeSkipFromReadAhead(o, n, bRunCurrent)) return 0;
    DiscardReadAhead();
    HDR h(67, usServerHandle, 16);
    // The data: the run's size and the key, on the stack for keys of the
    // usual lengths (a skip that reads ahead sends one of these per run).
    std::uint8_t aucData[4 + 256];
    std::memset(aucData, 0, 4);
    std::vector<std::uint8_t> vLong;
    std::uint8_t *pucData = aucData;
    std::uint32_t ulData = 4;
    // A run of the read-ahead capacity: the run answers the next skips. In
    // an order only when the key goes along, since the server then finds
    // the record a later skip leaves from by its key; without one it steps
    // from its own place, which must be the record this object is on.
    plat::PutU16(aucData, !o || pKey ? std::max<std::uint16_t>(usReadAheadCapacity, 1) : 1);
    if (o) {
        OrderAt3(h, *o);
        if (pKey && pKey->usLength && (bRecordValid || !bBof) && !bFromServerPlace) {
            const std::uint8_t *pucKey = nullptr;
            if (std::uint32_t e = pKey->pfnBuild(pKey->pv, &pucKey)) return e;
            if (4u + pKey->usLength > sizeof aucData) {
                vLong.assign(aucData, aucData + 4);
                vLong.insert(vLong.end(), pucKey, pucKey + pKey->usLength);
                pucData = vLong.data();
            } else {
                std::memcpy(aucData + 4, pucKey, pKey->usLength);
            }
            ulData += pKey->usLength;
        }
    } else {
        h.U16(3, 0xFFFF);
        h.U16(5, 0xFFFF);
        h.U8(7, 0);
    }
    h.U32(8, std::uint32_t(lSend));
    h.U32(12, ulFrom);
    std::uint8_t r[14] = {};
    // Read before the request is sent (the first reading, when there was
    // one, is earlier still): a change while it runs fails later checks.
    const std::uint64_t ullStamp = bHadRun ? ullFirstStamp : ChangeStamp();
    const std::uint32_t ulCapacity = std::uint32_t(readAhead.size());
    std::uint32_t e = Send(pConnection, "vqSkip", h, r, 14, pucData, ulData, readAhead.data(), ulCapacity, nullptr,
                           o != nullptr);
    if (e) {
        // The raw status carries the server's class: "key not in the order"
        // is answered as its code, which the order's skip rebuilds on.
        // Its +10 is the record the server could not find, no record count.
        if (o && (e & 0xFFFFu) == 9022) return 9022;
        return e;
    }
    const bool bB = plat::GetU16(r + 4) != 0;
    const bool bE = plat::GetU16(r + 6) != 0;
    const std::uint16_t usGot = plat::GetU16(r + 8);
    if (o) ulRecordCount = plat::GetU32(r + 10);
    // Another request moved the server off the run's end: from this record
    // by its key, as any skip after a move.
    if (bFromServerPlace && !bE && !bB && usGot == 0) return vqSkip(n, o, pKey);
    if (bE && !bB) {
        if (pRecordCache) pRecordCache->ClearLastOfBatch();
        ulRecord = ulRecordCount + 1;
        bEof = true;
        bBof = false;
        bRecordValid = false;
        return 0;
    }
    if (bB) {
        ulRecord = 0;
        bBof = true;
        bEof = bE;
        bRecordValid = false;
        return 0;
    }
    if (usGot == 0) return JexSetLastError(9040, "vqSkip within read-ahead");
    usReadAheadHeld = std::min<std::uint16_t>(usGot, usReadAheadCapacity ? usReadAheadCapacity : 1);
    bReadAheadFull = usGot >= plat::GetU16(aucData);
    sReadAheadPosition = 0;
    pReadAheadOrder = o;
    sReadAheadDirection = lSend < 0 ? -1 : 1;
    ullReadAheadStamp = ullStamp;
    ullLastStamp = ullStamp;
    ExpandRestrictedRecords(readAhead.data(), usReadAheadHeld, true);
    if (bEncryptionEnabled && pstCipher)
        for (std::uint16_t i = 0; i < usReadAheadHeld; ++i) {
            std::uint8_t *p = readAhead.data() + std::size_t(i) * (ulRecordLength + 4);
            DecipherArrivedRecord(p + 4, plat::GetU32(p));
        }
    // The first entry is as current as a single record's reply; another
    // connection's change during the request drops the rest at the next skip.
    ServeReadAheadEntry(0);
    if (pRecordCache) {
        if (pRecordCache->ullStamp != ullStamp) {
            pRecordCache->Clear();
            pRecordCache->ullStamp = ullStamp;
        }
        pRecordCache->StoreBatch(readAhead.data(), usReadAheadHeld);
    }
    return 0;
}

std::uint32_t CTABLE::vqSeek(const VUK_ORDER &o, const std::uint8_t *pucKey, std::uint16_t usKeyLength,
                             std::uint16_t usSeekOption)
{
    if (bInMemory) return MemRefuse("vqSeek");
    DiscardReadAhead();
    HDR h(24, usServerHandle, 13);
    OrderAt3(h, o);
    h.U16(8, usSeekOption);
    h.U16(10, usKeyLength);
    h.U8(12, 1);
    std::uint8_t r[16] = {};
    std::uint32_t ulNew = 0;
    if (std::uint32_t e = SendForRecord(*this, "vqSeek", h, r, 16, pucKey, usKeyLength, 8, &ulNew)) return e;
    bFound = r[4] != 0;
    if (r[6] || !ulNew) {
        GotoPhantomRecord();
        bBof = false;
        return 0;
    }
    ApplyRecord(ulNew, false);
    return 0;
}

std::uint32_t CTABLE::vqLock(std::uint32_t ulTarget, bool *pbGranted)
{
    if (bInMemory) return MemRefuse("vqLock");
    *pbGranted = false;
    HDR h(28, usServerHandle, 13);
    h.U8(4, ulTarget ? 5 : 6);
    h.U32(5, 1);
    h.U32(9, ulTarget ? ulTarget : 1);
    std::uint8_t r[13] = {};
    if (std::uint32_t e = Send(pConnection, "vqLock", h, r, 13)) return e;
    *pbGranted = plat::GetU32(r + 9) != 0;
    return 0;
}

std::uint32_t CTABLE::vqUnlock(std::uint32_t n, const std::uint32_t *pulList)
{
    if (bInMemory) return MemRefuse("vqUnlock");
    std::uint8_t r[4];
    if (!pulList) {
        HDR h(29, usServerHandle, 12);
        h.U8(3, n ? 5 : 6);
        h.U32(4, 1);
        h.U32(8, n ? n : 1);
        return Send(pConnection, "vqUnlock", h, r, 4);
    }
    if (n == 0) {
        HDR h(29, usServerHandle, 12);
        h.U8(3, 6);
        h.U32(4, 0);
        return Send(pConnection, "vqUnlock", h, r, 4);
    }
    std::vector<std::uint8_t> data;
    for (std::uint32_t ulAt = 0; ulAt < n; ulAt += VUK_UNLOCK_BATCH) {
        const std::uint32_t k = std::min(VUK_UNLOCK_BATCH, n - ulAt);
        HDR h(29, usServerHandle, 12);
        h.U8(3, 5);
        h.U32(4, k);
        h.U32(8, n == 1 ? pulList[0] : n);
        data.assign(std::size_t(k) * 4, 0);
        for (std::uint32_t i = 0; i < k; ++i) plat::PutU32(data.data() + 4 * i, pulList[ulAt + i]);
        if (std::uint32_t e = Send(pConnection, "vqUnlock", h, r, 4, n == 1 ? nullptr : data.data(),
                                   n == 1 ? 0 : std::uint32_t(data.size())))
            return e;
    }
    return 0;
}

std::uint32_t CTABLE::vqReadRecordCount()
{
    if (bInMemory) return 0;   // the count is the records the cache holds
    HDR h(81, usServerHandle, 3);
    std::uint8_t r[12] = {};
    if (std::uint32_t e = Send(pConnection, "vqReadRecordCount", h, r, 12)) return e;
    ulRecordCount = plat::GetU32(r + 4);
    if (usTableType == VUK_TABLE_JXB) ulDeletedCount = plat::GetU32(r + 8);
    return 0;
}

std::uint32_t CTABLE::vqReadRecordNumbers(std::uint32_t ulStart, std::uint16_t usDirection, const VUK_ORDER *o,
                                          const std::uint8_t *pucKey, std::uint16_t usKeyLength, std::uint32_t *pulOut,
                                          std::uint32_t *pulCount, bool *pbAtEnd)
{
    if (bInMemory) return MemRefuse("vqReadRecordNumbers");
    *pbAtEnd = false;
    std::uint32_t n = *pulCount;
    const std::uint32_t ulKey = o ? usKeyLength : 0;
    if (ulKey + 4ull * n > 65495) n = (65495 - ulKey) / 4;
    HDR h(88, usServerHandle, 16);
    if (o) {
        OrderAt3(h, *o);
    } else {
        h.U16(3, 0xFFFF);
        h.U16(5, 0xFFFF);
    }
    h.U32(8, usDirection == 2 ? std::uint32_t(-std::int32_t(n)) : n);
    h.U32(12, ulStart);
    std::vector<std::uint8_t> reply(std::size_t(n) * 4 + 4096);
    std::uint8_t r[12] = {};
    std::uint32_t ulGot = 0;
    if (std::uint32_t e = Send(pConnection, "vqReadRecordNumbers", h, r, 12, o ? pucKey : nullptr, ulKey, reply.data(),
                               std::uint32_t(reply.size()), &ulGot))
        return e;
    *pbAtEnd = plat::GetU16(r + 4) != 0 || plat::GetU16(r + 6) != 0;
    const std::uint32_t ulGotCount = std::min(plat::GetU32(r + 8), n);
    for (std::uint32_t i = 0; i < ulGotCount; ++i) pulOut[i] = plat::GetU32(reply.data() + 4 * i);
    *pulCount = ulGotCount;
    if (ulGotCount) ulLastNumberRead = pulOut[ulGotCount - 1];
    const std::uint32_t ulTail = ulGot > ulGotCount * 4 ? ulGot - ulGotCount * 4 : 0;
    if (o && !*pbAtEnd && ulTail && ulGotCount) {
        keyBuffer.assign(reply.data() + 4 * ulGotCount, reply.data() + 4 * ulGotCount + ulTail);
        ulKeyRecord = ulLastNumberRead;
        bKeyValid = !bEncryptionEnabled;
    } else {
        bKeyValid = false;
    }
    return 0;
}

std::uint32_t CTABLE::vqAppend(std::uint32_t *pulValue)
{
    if (bInMemory) return MemVqAppend(pulValue);
    DiscardReadAhead();
    bGoTopNoted = false;
    HDR h(76, usServerHandle, 7);
    std::uint8_t r[4] = {};
    std::uint8_t d[16] = {};
    const std::uint32_t e = Send(pConnection, "vqAppend", h, r, 4, nullptr, 0, d, sizeof d);
    if (e) {
        bEof = true;
        bBof = false;
        bRecordValid = false;
        return e;
    }
    if (pulValue) *pulValue = plat::GetU32(d);
    ulRecord = plat::GetU32(d + 4);
    ulRecordCount = plat::GetU32(d + 8);
    ulSecondCount = plat::GetU32(d + 12);
    bBof = bEof = false;
    bRecordValid = true;
    return 0;
}

std::uint32_t CTABLE::vqCreateTable(const std::uint8_t *pucImage, std::uint16_t usImageLength,
                                    std::uint32_t ulBlockSize)
{
    if (bInMemory) return MemVqCreateTable(pucImage, usImageLength);
    const std::size_t nName = std::strlen(szPath);
    HDR h(74, 0, 14);
    h.U32(3, ulBlockSize);
    h.U16(7, usImageLength);
    h.U16(9, std::uint16_t(nName + 1));
    h.U8(11, pConnection->usServerKind != 1 && ucLockType == 1 ? 1
             : usTableType == VUK_TABLE_NTX                     ? 2
             : usTableType == VUK_TABLE_CDX                     ? 3
                                                                : 4);
    h.U8(12, ucRightsChecking == 1 ? 1 : 0);
    h.U8(13, bDictionaryFile ? 3 : usTableType == VUK_TABLE_JXB ? 2 : 1);
    std::vector<std::uint8_t> data(szPath, szPath + nName + 1);
    data.insert(data.end(), pucImage, pucImage + usImageLength);
    std::uint8_t r[6] = {};
    if (std::uint32_t e = Send(pConnection, "vqCreateTable", h, r, 6, data.data(), std::uint32_t(data.size())))
        return e;
    usServerHandle = plat::GetU16(r + 4);
    ucOpenState = VUK_OPEN_IN_USE;
    std::vector<std::uint8_t> hdr;
    if (std::uint32_t e = vqReadHeader(&hdr)) return e;
    if (std::uint32_t e = CheckHeader(hdr.data(), std::uint32_t(hdr.size()))) return e;
    return GotoTop();
}

std::uint32_t CTABLE::vqReadHeader(std::vector<std::uint8_t> *pHeader)
{
    if (bInMemory) return MemRefuse("vqReadHeader");
    // The header as the open reply carries it (request 6 with descriptors).
    pHeader->resize(kOpenReplyCapacity);
    HDR q(6, usServerHandle, 4);
    q.U8(3, 1);
    std::uint8_t rq[4];
    std::uint32_t ulGot = 0;
    const std::uint32_t e = Send(pConnection, "vqReadFields", q, rq, 4, nullptr, 0, pHeader->data(),
                                 std::uint32_t(pHeader->size()), &ulGot);
    pHeader->resize(e ? 0 : ulGot);
    return e;
}

std::uint32_t CTABLE::vqCreateIndex(const char *pszFile, std::uint8_t ucKind, std::uint16_t *pusIndexHandle)
{
    if (bInMemory) return MemRefuse("vqCreateIndex");
    HDR h(59, usServerHandle, 6);
    h.U8(3, ucKind);
    h.U8(4, ucRightsChecking == 1 ? 1 : 0);
    std::vector<std::uint8_t> data(pszFile, pszFile + std::strlen(pszFile) + 1);
    std::uint8_t r[6] = {};
    if (std::uint32_t e = Send(pConnection, "vqCreateIndex", h, r, 6, data.data(), std::uint32_t(data.size())))
        return e;
    *pusIndexHandle = plat::GetU16(r + 4);
    return 0;
}

std::uint32_t CTABLE::vqBuildIndex(std::uint8_t ucKind, std::uint16_t usIndexHandle, std::uint16_t usTag,
                                   std::uint16_t usOptions, const char *pszTag, std::uint16_t usKeyLength,
                                   const char *pszKey, const char *pszCondition, std::int16_t sDecimals)
{
    if (bInMemory) return MemRefuse("vqBuildIndex");
    DiscardReadAhead();
    bGoTopNoted = false;
    HDR h(79, usServerHandle, 18);
    h.U8(3, ucKind);
    h.U16(4, usIndexHandle);
    h.U16(6, usTag);
    h.U16(8, std::uint16_t(usOptions | (pszCondition && *pszCondition ? 0x4 : 0)));
    h.U16(12, 0xFFFF);   // no second order
    h.U16(14, 0xFFFF);
    h.U8(17, ' ');
    std::vector<std::uint8_t> data(146, 0);
    std::memcpy(data.data(), pszTag, std::min<std::size_t>(std::strlen(pszTag), 128));
    plat::PutU16(data.data() + 129, usKeyLength);
    plat::PutU16(data.data() + 131, std::uint16_t(sDecimals));
    data.insert(data.end(), pszKey, pszKey + std::strlen(pszKey) + 1);
    if (pszCondition && *pszCondition) data.insert(data.end(), pszCondition, pszCondition + std::strlen(pszCondition) + 1);
    data.push_back(0);
    std::uint8_t r[4];
    if (std::uint32_t e = Send(pConnection, "vqBuildIndex", h, r, 4, data.data(), std::uint32_t(data.size())))
        return e;
    VUK_ORDER o;
    o.usIndexHandle = usIndexHandle;
    o.usTag = usTag;
    o.ucIndexKind = ucKind;
    o.ucKeyType = ' ';
    std::strncpy(o.szTag, pszTag, 10);
    VukStrUpr(o.szTag);
    orders.push_back(o);
    return 0;
}

std::uint32_t CTABLE::vqGetRecordCRC(std::uint32_t *pulCrc)
{
    if (bInMemory) return MemRefuse("vqGetRecordCRC");
    HDR h(103, usServerHandle, 7);
    h.U32(3, ulRecord);
    std::uint8_t r[8] = {};
    if (std::uint32_t e = Send(pConnection, "vqGetRecordCRC", h, r, 8)) return e;
    *pulCrc = plat::GetU32(r + 4);
    return 0;
}

std::uint32_t CTABLE::vqScopeEnd(const VUK_ORDER &o, const std::uint8_t *pucKey, std::uint16_t usKeyLength)
{
    if (bInMemory) return MemRefuse("vqScopeEnd");
    DiscardReadAhead();
    bGoTopNoted = false;
    HDR h(34, usServerHandle, 13);
    OrderAt3(h, o);
    h.U16(10, usKeyLength);
    h.U8(12, 1);
    std::uint8_t r[12] = {};
    std::uint32_t ulNew = 0;
    if (std::uint32_t e = SendForRecord(*this, "vqScopeEnd", h, r, 12, pucKey, usKeyLength, 4, &ulNew)) return e;
    ApplyRecord(ulNew, true);
    return 0;
}

std::uint32_t CTABLE::vqSetRelKeyPosition(const VUK_ORDER &o, double dPosition)
{
    if (bInMemory) return MemRefuse("vqSetRelKeyPosition");
    DiscardReadAhead();
    bGoTopNoted = false;
    HDR h(52, usServerHandle, 16);
    OrderAt3(h, o);
    std::memcpy(h.auc + 8, &dPosition, 8);
    std::uint8_t r[10] = {};
    std::uint32_t ulNew = 0;
    if (std::uint32_t e = SendForRecord(*this, "vqSetRelKeyPosition", h, r, 10, nullptr, 0, 6, &ulNew)) return e;
    ApplyRecord(ulNew, true);
    return 0;
}

std::uint32_t CTABLE::vqGetMemoLength(std::uint32_t ulBlock, std::uint32_t *pulLength)
{
    if (bInMemory) return MemRefuse("vqGetMemoLength");
    HDR h(68, usServerHandle, 11);
    h.U32(3, ulBlock);
    h.U32(7, ulRecord);
    std::uint8_t r[8] = {};
    if (std::uint32_t e = Send(pConnection, "vqGetMemoLength", h, r, 8)) return e;
    *pulLength = plat::GetU32(r + 4);
    return 0;
}

std::uint32_t CTABLE::vqReadMemo(CCOLUMN &c, std::uint32_t ulLength)
{
    if (bInMemory) return MemRefuse("vqReadMemo");
    HDR h(69, usServerHandle, 15);
    h.U32(3, c.ulMemoBlock);
    h.U32(7, ulLength);
    h.U32(11, ulRecord);
    std::uint8_t r[5] = {};
    std::uint32_t ulGot = 0;
    if (std::uint32_t e = Send(pConnection, "vqReadMemo", h, r, 5, nullptr, 0, c.pucValue, ulLength, &ulGot)) return e;
    c.ulValueLength = std::min(ulGot, ulLength);
    if (MemoBytesDeciphered()) {
        // A DBF binary value's marker block is stored in the clear.
        const std::uint32_t ulSkip = usTableType != VUK_TABLE_JXB && c.ulValueLength >= 16 && c.pucValue[8] == 0 &&
                                             c.pucValue[9] == 0x1A && c.pucValue[10] == 0x0B && c.pucValue[11] == 0x0C &&
                                             (std::memcmp(c.pucValue, "@R_BLOB@", 8) == 0 ||
                                              std::memcmp(c.pucValue, "@SIXPIC@", 8) == 0)
                                         ? 16u
                                         : 0u;
        MemoCipher(c.pucValue + ulSkip, c.ulValueLength - ulSkip, 0);
    }
    return 0;
}

std::uint32_t CTABLE::vqSetCommand(std::uint8_t ucSub, std::uint16_t usType, const std::uint8_t *pucData,
                                   std::uint32_t ulLength)
{
    if (bInMemory) return 0;
    std::uint32_t ulSend = ulLength;
    if (ucSub == 24) ulSend = 273;
    else if (ucSub == 15) {
        switch (usType) {
        case 5: ulSend = 264; break;
        case 7: ulSend = 8; break;
        case 9: ulSend = 20; break;
        case 12: ulSend = 260; break;
        case 4:
        case 6:
        case 10:
        case 11: ulSend = 0; break;
        default: return JexSetInternalError(5019, __FILE__, __LINE__);
        }
    } else if (ucSub == 35) ulSend = pucData ? std::uint32_t(std::strlen(reinterpret_cast<const char *>(pucData)) + 1) : 0;
    else if (pucData && ulLength == 0) ulSend = std::uint32_t(std::strlen(reinterpret_cast<const char *>(pucData)));
    if (!pucData) ulSend = 0;
    DiscardReadAhead();
    HDR h(38, usServerHandle, 8);
    h.U8(3, ucSub);
    h.U16(4, usType);
    h.U16(6, std::uint16_t(ulSend));
    std::uint8_t r[4];
    VUK_FRAME f{};
    f.pszBuilder = "vqSetCommand";
    f.pucHeader = h.auc;
    f.usHeaderLength = h.usLength;
    f.pucData = pucData;
    f.ulDataLength = ulSend;
    f.pucReplyHeader = r;
    f.usReplyHeaderLength = 4;
    const std::uint32_t e = VukRunFrame(pConnection, &f, false);
    MemFree(f.pucAllocated);
    if (e == 7081) return e;
    return e;
}
