// The frame of the request builders and the builders of the connection and
// of the plain table requests.
#include "client/vuk_requests.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "client/client_errors.h"
#include "client/error_codes.h"
#include "client/vuk_bridge.h"
#include "client/vuk_connection.h"
#include "client/vuk_table.h"
#include "client/vuk_task.h"
#include "platform/byteorder.h"
#include "runtime/alloc.h"

namespace {

using HEADER = VUK_HEADER;

// Shorthand for requests that do not need the received length. The reply data goes to the caller's
// buffer or is dropped.
std::uint32_t Run(CCONNECTION *c, const char *pszBuilder, const HEADER &h, std::uint8_t *pucReply,
                  std::uint16_t usReplyLength, const std::uint8_t *pucData = nullptr, std::uint32_t ulData = 0,
                  std::uint8_t *pucReplyData = nullptr, std::uint32_t ulReplyCapacity = 0, bool bRaw = false)
{
    return VukSendHeader(c, pszBuilder, h, pucReply, usReplyLength, pucData, ulData, pucReplyData, ulReplyCapacity,
                         nullptr, bRaw);
}

} // namespace

// Byte 0 is the request code and bytes 1 and 2 the handle, so arguments start at offset 3. usLen
// counts these three bytes too: a request with one 16-bit argument has length 5.
VUK_HEADER::VUK_HEADER(std::uint8_t ucCode, std::uint16_t usHandle, std::uint16_t usLen) : usLength(usLen)
{
    auc[0] = ucCode;
    plat::PutU16(auc + 1, usHandle);
}
void VUK_HEADER::U16(std::size_t o, std::uint16_t v) { plat::PutU16(auc + o, v); }
void VUK_HEADER::U32(std::size_t o, std::uint32_t v) { plat::PutU32(auc + o, v); }

// Sends one request through VukRunFrame and releases reply data that came in a buffer of its own.
// A caller that wants the data must therefore pass pucInto with a capacity above zero.
std::uint32_t VukSendHeader(CCONNECTION *c, const char *pszBuilder, const VUK_HEADER &h, std::uint8_t *pucReply,
                            std::uint16_t usReplyLength, const std::uint8_t *pucData, std::uint32_t ulData,
                            std::uint8_t *pucInto, std::uint32_t ulCapacity, std::uint32_t *pulGot, bool bRaw)
{
    VUK_FRAME f{};
    f.pszBuilder = pszBuilder;
    f.pucHeader = h.auc;
    f.usHeaderLength = h.usLength;
    f.pucData = pucData;
    f.ulDataLength = ulData;
    f.pucReplyHeader = pucReply;
    f.usReplyHeaderLength = usReplyLength;
    f.pucReplyData = pucInto;
    f.ulReplyCapacity = ulCapacity;
    const std::uint32_t e = VukRunFrame(c, &f, bRaw);
    // The length comes from the exchange record, which VukRunFrame resets for each request, so it
    // is 0 after a failed send.
    if (pulGot) *pulGot = c->stLastExchange.ulReplyDataLength;
    MemFree(f.pucAllocated);
    return e;
}

// Runs one exchange: sends the frame, records it in stLastExchange and, if kept, the history, then
// turns the status in the reply header into the return value. Two kinds of failure are told apart:
// a send that failed, and a reply whose status is not zero. In the second case the reply header
// and data have already been handed over.
std::uint32_t VukRunFrame(CCONNECTION *c, VUK_FRAME *f, bool bRawStatus)
{
    VUK_REQUEST_DESC req{f->usHeaderLength, const_cast<std::uint8_t *>(f->pucHeader), f->ulDataLength,
                         const_cast<std::uint8_t *>(f->pucData)};
    std::uint8_t aucReply[18] = {};
    // Needs both a pointer and a capacity. With either missing the reply descriptor goes out
    // empty, and data that comes back is passed on through pucAllocated.
    const bool bCallerBuffer = f->pucReplyData && f->ulReplyCapacity;
    VUK_REQUEST_DESC rep{f->usReplyHeaderLength, aucReply, bCallerBuffer ? f->ulReplyCapacity : 0,
                         bCallerBuffer ? f->pucReplyData : nullptr};
    ++c->ulRequestCounter;
    std::uint32_t ulReplyLength = 0;
    const std::uint32_t e = VukSendRequest(c->ulServerConnection, &req, &rep, &ulReplyLength);

    VUK_EXCHANGE &x = c->stLastExchange;
    const bool bKeepData = c->bKeepExchangeData || c->pHistory;
    std::memset(x.aucRequestHeader, 0, sizeof x.aucRequestHeader);
    std::memcpy(x.aucRequestHeader, f->pucHeader, std::min<std::size_t>(f->usHeaderLength, 18));
    x.usRequestHeaderLength = f->usHeaderLength;
    if (bKeepData) x.strRequestData.assign(reinterpret_cast<const char *>(f->pucData), f->pucData ? f->ulDataLength : 0);
    else x.strRequestData.clear();
    // This is the result of the send alone. A status from the server is found in the first four
    // bytes of aucReplyHeader.
    x.ulResult = e;
    // The reply fields are cleared before the error test, so a failed send never shows the reply
    // of the request before it.
    x.strReplyData.clear();
    x.ulReplyDataLength = 0;
    std::memset(x.aucReplyHeader, 0, sizeof x.aucReplyHeader);
    x.usReplyHeaderLength = 0;

    if (e) {
        if (c->pHistory) c->pHistory->push_back(x);
        return JexSetLastError(e, f->pszBuilder);
    }
    // The buffer now belongs to whoever gave the frame. This happens before the status is tested,
    // so it must be freed even when an error is returned.
    if (!bCallerBuffer && rep.pucData) {
        f->pucAllocated = rep.pucData;
        f->ulAllocatedLength = rep.ulDataLength;
    }
    const std::uint16_t usCopy = std::min<std::uint16_t>(f->usReplyHeaderLength, 18);
    std::memcpy(x.aucReplyHeader, aucReply, usCopy);
    x.usReplyHeaderLength = usCopy;
    const std::uint8_t *pucGot = bCallerBuffer ? f->pucReplyData : rep.pucData;
    // Cut to what the caller's buffer holds: a reply length of 500 with a capacity of 200 is
    // recorded as 200. The copy into strReplyData relies on this.
    x.ulReplyDataLength = bCallerBuffer ? std::min(ulReplyLength, f->ulReplyCapacity) : rep.pucData ? rep.ulDataLength : 0;
    if (bKeepData && pucGot) x.strReplyData.assign(reinterpret_cast<const char *>(pucGot), x.ulReplyDataLength);
    if (c->pHistory) c->pHistory->push_back(x);
    if (f->pucReplyHeader) std::memcpy(f->pucReplyHeader, aucReply, usCopy);
    const std::uint32_t ulStatus = plat::GetU32(aucReply);
    if (ulStatus == 0) return 0;
    // In raw mode the status is returned unchanged and VukSetServerError is not called.
    if (bRawStatus) {
        JexSetLastError(ulStatus, nullptr);
        return ulStatus;
    }
    return VukSetServerError(std::uint16_t(c->ulServerConnection), ulStatus);
}

// ---- connection requests -----------------------------------------------------------------

std::uint32_t vqServerConnect(CCONNECTION *c)
{
    // Options: bits 0 and 1 kept; bit 2, or else bit 3, added when set.
    std::uint8_t aucReply[18] = {};
    // Connects inside the process without a frame, since there is no connection for VukRunFrame to
    // use yet. The 14 reply bytes cover the last field read below, byte 13.
    if (std::uint32_t e = VukConnectLocal(aucReply, 14, &c->ulServerConnection))
        return JexSetLastError(e, "vqServerConnect");
    c->usServerKind = 2;
    c->usReplyValue4 = plat::GetU16(aucReply + 4);
    c->usReplyValue8 = plat::GetU16(aucReply + 8);
    c->usServerType = aucReply[12];
    c->ulReplyValue13 = aucReply[13];
    return 0;
}

std::uint32_t vqDisconnect(CCONNECTION *)
{
    return 0; // in-process the connection stays with the worker
}

// The block is both request data and reply buffer, so its contents are replaced by what comes
// back.
std::uint32_t vqEcho(CCONNECTION *c, std::uint8_t *pucBlock, std::uint32_t ulLength)
{
    HEADER h(62, 0, 3);
    std::uint8_t r[4];
    return Run(c, "vqEcho", h, r, 4, pucBlock, ulLength, pucBlock, ulLength);
}

// acDate9 must hold 9 characters: the 8 from the reply and the zero added here. On an error
// neither output is touched.
std::uint32_t vqGetServerTime(CCONNECTION *c, std::uint32_t *pulTime, char *acDate9)
{
    HEADER h(84, 0, 3);
    std::uint8_t r[17];
    if (std::uint32_t e = Run(c, "vqGetServerTime", h, r, 17)) return e;
    *pulTime = plat::GetU32(r + 4);
    std::memcpy(acDate9, r + 8, 8);
    acDate9[8] = 0;
    return 0;
}

std::uint32_t vqSetFlushFlag(CCONNECTION *c, std::uint16_t usFlag)
{
    HEADER h(86, 0, 5);
    h.U16(3, usFlag);
    std::uint8_t r[4];
    return Run(c, "vqSetFlushFlag", h, r, 4);
}

std::uint32_t vqFailedTransactionCleanup(CCONNECTION *c)
{
    HEADER h(45, 0, 3);
    std::uint8_t r[4];
    return Run(c, "vqFailedTransactionCleanup", h, r, 4);
}

// *pulReply is the capacity of pucReply on entry and the number of bytes received on return. It is
// changed on failure as well, to 0 if the send failed.
std::uint32_t vqSetCommand(CCONNECTION *c, std::uint8_t ucSub, std::uint16_t usValue, const std::uint8_t *pucData,
                           std::uint32_t ulLength, std::uint8_t *pucReply, std::uint32_t *pulReply)
{
    // A setting may change what the tables' records look like.
    for (std::uint16_t i = 0; i < c->tables.Count(); ++i)
        if (CBASE_OBJECT *p = c->tables.At(i); p && p->Letter() == VUK_LETTER_TABLE) static_cast<CTABLE *>(p)->DiscardReadAhead();
    HEADER h(38, 1, 8);
    h.U8(3, ucSub);
    h.U16(4, usValue);
    // The header field has only 16 bits, so a length of 70000 is sent as 65535, while the frame
    // carries the full length separately.
    h.U16(6, std::uint16_t(std::min<std::uint32_t>(ulLength, 0xFFFF)));
    std::uint8_t r[4];
    VUK_FRAME f{};
    f.pszBuilder = "vqSetCommand";
    f.pucHeader = h.auc;
    f.usHeaderLength = h.usLength;
    f.pucData = pucData;
    f.ulDataLength = ulLength;
    f.pucReplyHeader = r;
    f.usReplyHeaderLength = 4;
    f.pucReplyData = pucReply;
    f.ulReplyCapacity = pulReply ? *pulReply : 0;
    // Subcommand 41 returns the server's status as it came.
    const std::uint32_t e = VukRunFrame(c, &f, ucSub == 41);
    if (pulReply) {
        const std::uint32_t ulGot = c->stLastExchange.ulReplyDataLength;
        // If the reply came in an allocated buffer, the caller has received nothing and its length
        // is left alone. The buffer is freed just below.
        if (!f.pucAllocated) *pulReply = std::min(*pulReply, ulGot);
    }
    MemFree(f.pucAllocated);
    return e;
}

// Uses the header layout of vqSetCommand with subcommand 27. Without a block no data is sent,
// though usLength still goes into the header.
std::uint32_t vqCallOBX(CCONNECTION *c, std::uint16_t usValue, std::uint16_t usLength, const std::uint8_t *pucBlock)
{
    HEADER h(38, 1, 8);
    h.U8(3, 27);
    h.U16(4, usValue);
    h.U16(6, usLength);
    std::uint8_t r[4];
    return Run(c, "vqCallOBX", h, r, 4, pucBlock, pucBlock ? usLength : 0);
}

// acText600 must hold 600 bytes. It is emptied first, so it is a valid empty string after a
// failure too.
std::uint32_t vqGetServerErrorText(CCONNECTION *c, char *acText600)
{
    HEADER h(38, 1, 8);
    h.U8(3, 26);
    std::uint8_t r[4];
    acText600[0] = 0;
    std::uint8_t auc[600] = {};
    // One byte less than the buffer is offered, so the text keeps a zero at its end. Raw mode
    // keeps this request from going through VukSetServerError itself.
    const std::uint32_t e = Run(c, "vqSetCommand", h, r, 4, nullptr, 0, auc, sizeof auc - 1, true);
    if (e) return e;
    std::memcpy(acText600, auc, 599);
    acText600[599] = 0;
    return 0;
}

// ---- table requests --------------------------------------------------------------------------

std::uint32_t vqCloseTable(VUK_TABLE_WIRE &t)
{
    HEADER h(3, t.usHandle, 7);
    h.U32(3, t.bTemporaryDrop ? 1 : 0);
    std::uint8_t r[4];
    return Run(t.pConnection, "vqCloseTable", h, r, 4);
}

namespace {

// Reads a record by number into the table's buffer. The position and the two end flags change only
// on success, so after an error ulRecord still names the earlier record.
std::uint32_t ReadInto(VUK_TABLE_WIRE &t, const char *pszName, std::uint32_t ulRecord)
{
    HEADER h(19, t.usHandle, 7);
    h.U32(3, ulRecord);
    std::uint8_t r[4];
    if (std::uint32_t e = Run(t.pConnection, pszName, h, r, 4, nullptr, 0, t.pucRecord, t.usRecordLength)) return e;
    t.ulRecord = ulRecord;
    t.bBof = t.bEof = false;
    return 0;
}

// Shared by go top and go bottom. Code 82 has a 32-bit argument at offset 9, which makes its
// header 13 bytes long instead of 9. The record reached is read into the table's buffer.
std::uint32_t Edge(VUK_TABLE_WIRE &t, const char *pszName, std::uint8_t ucCode, std::uint32_t ulArgument,
                   std::uint16_t usReplyLength)
{
    HEADER h(ucCode, t.usHandle, ucCode == 22 ? 9 : 13);
    h.U16(3, 0xFFFF);
    h.U8(5, 1);
    h.U16(6, 0xFFFF);
    h.U8(8, 0);
    if (ucCode == 82) h.U32(9, ulArgument);
    std::uint8_t r[18] = {};
    if (std::uint32_t e =
            Run(t.pConnection, pszName, h, r, usReplyLength, nullptr, 0, t.pucRecord, t.usRecordLength))
        return e;
    t.ulRecord = plat::GetU32(r + 4);
    // Record number 0 means no record was reached, and then both flags are set together.
    t.bBof = t.bEof = t.ulRecord == 0;
    // Only the 17-byte reply carries the filter fields. Without this test a go bottom would
    // overwrite them with zeros from the cleared buffer.
    if (usReplyLength >= 17) {
        t.ucFilterState = r[12];
        t.ulFilterCount = plat::GetU32(r + 13);
    }
    return 0;
}

} // namespace

std::uint32_t vqGoTo(VUK_TABLE_WIRE &t, std::uint32_t ulRecord) { return ReadInto(t, "vqGoTo", ulRecord); }
// Reads the current record again, so the position stays where it is.
std::uint32_t vqReadRecord(VUK_TABLE_WIRE &t) { return ReadInto(t, "vqReadRecord", t.ulRecord); }
std::uint32_t vqGoTop(VUK_TABLE_WIRE &t, std::uint32_t ulArgument) { return Edge(t, "vqGoTop", 82, ulArgument, 17); }
std::uint32_t vqGoBottom(VUK_TABLE_WIRE &t) { return Edge(t, "vqGoBottom", 22, 0, 12); }

std::uint32_t vqReadRecordCount(VUK_TABLE_WIRE &t)
{
    HEADER h(81, t.usHandle, 3);
    std::uint8_t r[12];
    if (std::uint32_t e = Run(t.pConnection, "vqReadRecordCount", h, r, 12)) return e;
    t.ulRecordCount = plat::GetU32(r + 4);
    t.ulSecondCount = plat::GetU32(r + 8);
    return 0;
}

// A return of 0 says only that the request ran. Whether the lock was granted is in t.bLocked,
// which callers must check, and which keeps its old value on an error.
std::uint32_t vqLock(VUK_TABLE_WIRE &t, bool bFileLock)
{
    HEADER h(28, t.usHandle, 13);
    h.U8(4, bFileLock ? 6 : 5);
    h.U32(5, 1);
    // A file lock sends 1 here instead of a record number.
    h.U32(9, bFileLock ? 1 : t.ulRecord);
    std::uint8_t r[13];
    if (std::uint32_t e = Run(t.pConnection, "vqLock", h, r, 13)) return e;
    t.bLocked = plat::GetU32(r + 9) != 0;
    return 0;
}

std::uint32_t vqUnlock(VUK_TABLE_WIRE &t, bool bAll, const std::uint32_t *pulRecords, std::uint32_t ulCount)
{
    std::uint8_t r[4];
    if (bAll || ulCount == 0) {
        HEADER h(29, t.usHandle, 12);
        h.U8(3, bAll ? 6 : 5);
        h.U32(4, 0);
        h.U32(8, bAll ? 0 : t.ulRecord);
        return Run(t.pConnection, "vqUnlock", h, r, 4);
    }
    std::vector<std::uint8_t> data;
    // Long lists go out in batches, the last one holding the rest. If a batch fails the loop
    // stops, and the records of earlier batches have already been sent for unlocking.
    for (std::uint32_t ulAt = 0; ulAt < ulCount; ulAt += VUK_UNLOCK_BATCH) {
        const std::uint32_t n = std::min(VUK_UNLOCK_BATCH, ulCount - ulAt);
        data.assign(std::size_t(n) * 4, 0);
        for (std::uint32_t i = 0; i < n; ++i) plat::PutU32(data.data() + 4 * i, pulRecords[ulAt + i]);
        HEADER h(29, t.usHandle, 12);
        h.U8(3, 5);
        h.U32(4, n);
        // With a list this field repeats the count. In the form without a list it holds the record
        // number.
        h.U32(8, n);
        if (std::uint32_t e = Run(t.pConnection, "vqUnlock", h, r, 4, data.data(), std::uint32_t(data.size())))
            return e;
    }
    return 0;
}

// Moves the table to the new record and refreshes both counts from four 32-bit values in the reply
// data. t.pucRecord is not filled, so the caller has to prepare the record image.
std::uint32_t vqAppend(VUK_TABLE_WIRE &t)
{
    HEADER h(76, t.usHandle, 7);
    h.U32(3, 0);
    std::uint8_t r[4];
    std::uint8_t d[16] = {};
    if (std::uint32_t e = Run(t.pConnection, "vqAppend", h, r, 4, nullptr, 0, d, sizeof d)) return e;
    t.ulAppendValue = plat::GetU32(d + 0);
    t.ulRecord = plat::GetU32(d + 4);
    t.ulRecordCount = plat::GetU32(d + 8);
    t.ulSecondCount = plat::GetU32(d + 12);
    t.bBof = t.bEof = false;
    return 0;
}

// Lock and read in one exchange, for the record t.ulRecord already names. As with vqLock, success
// does not mean the lock was granted: only a reply byte of exactly 1 sets t.bLocked.
std::uint32_t vqLockAndRead(VUK_TABLE_WIRE &t)
{
    HEADER h(70, t.usHandle, 7);
    h.U32(3, t.ulRecord);
    std::uint8_t r[5];
    if (std::uint32_t e = Run(t.pConnection, "vqLockAndRead", h, r, 5, nullptr, 0, t.pucRecord, t.usRecordLength))
        return e;
    t.bLocked = r[4] == 1;
    return 0;
}

std::uint32_t vqGetRecordCRC(VUK_TABLE_WIRE &t)
{
    HEADER h(103, t.usHandle, 7);
    h.U32(3, t.ulRecord);
    std::uint8_t r[8];
    if (std::uint32_t e = Run(t.pConnection, "vqGetRecordCRC", h, r, 8)) return e;
    t.ulCrc = plat::GetU32(r + 4);
    return 0;
}

// pucBuffer must hold ulSize bytes. With a size of 0 the header data would be received and
// dropped.
std::uint32_t vqReadDBFHeader(VUK_TABLE_WIRE &t, std::uint8_t *pucBuffer, std::uint32_t ulSize)
{
    HEADER h(6, t.usHandle, 4);
    h.U8(3, 0);
    std::uint8_t r[4];
    return Run(t.pConnection, "vqReadDBFHeader", h, r, 4, nullptr, 0, pucBuffer, ulSize);
}
