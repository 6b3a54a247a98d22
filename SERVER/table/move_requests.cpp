/*
 * Answers requests that move a connection's position in a table or its orders, and one that scores
 * a word in a full-text order. Each handler reads its header fields, then does its checks and the
 * move in a lambda that returns at the first error. The reply is written over the same header
 * bytes afterwards, so no request field can be read once that starts. The user's data buffer is
 * shared in the same way: it brings in a key or word and takes out record images or numbers. Where
 * a handler grows the buffer, it takes the key first, because growing may drop the content.
 */
#include "table/move_requests.h"
#include "client/error_codes.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "index/fts_index.h"
#include "index/index_file.h"
#include "index/index_tables.h"
#include "platform/byteorder.h"
#include "runtime/alloc.h"
#include "runtime/comm_udp.h"
#include "table/positioning.h"
#include "table/record.h"
#include "table/table_util.h"
#include "table/work_area.h"

// The header spells the limit out as a number of its own; this stops the build if the two ever
// differ, since GrowData checks sizes against that number alone.
static_assert(MOVE_MAX_REPLY_DATA == COMM_MAX_MESSAGE_LENGTH, "replies are bounded by the message limit");

namespace {

// Request fields of the positioning requests, read once.
struct MoveFields {
    std::uint16_t usHandle = 0;
    std::int16_t sSlot = 0;
    std::int16_t sTag = 0;
    std::uint8_t ucPad = 0;
};

// Accepts -1 to 49. The wire field is unsigned, so 0xFFFF arrives here as -1 and passes, while 50
// is refused. With -1 the key length comes from the index entry itself instead of one of its tags.
INTERNAL_ERROR CheckTag(std::uint32_t ulConnection, std::int16_t sTag)
{
    return sTag < -1 || sTag > 49 ? TblLogged(ERR_BAD_TAG_NUMBER, ulConnection, nullptr) : 0;
}

// Slots run from 0 to 14, and -1 passes only for requests that can also work without an index.
// Seek, scope end and the full-text score pass false, as they need an order.
INTERNAL_ERROR CheckSlot(std::uint32_t ulConnection, std::int16_t sSlot, bool bNaturalAllowed)
{
    const std::int16_t sLow = bNaturalAllowed ? -1 : 0;
    return sSlot < sLow || sSlot > 14 ? TblLogged(ERR_BAD_INDEX_NUMBER, ulConnection, nullptr) : 0;
}

// Work area and table of the handle; the index entry for an order.
INTERNAL_ERROR Resolve(std::uint32_t ulConnection, const MoveFields &f, std::uint32_t *pulWorkArea,
                       std::uint32_t *pulTable, std::uint32_t *pulIndexEntry)
{
    *pulIndexEntry = 0;
    // This must come before the slot lookup, which needs the work area found here. In natural
    // order the index entry stays 0, which OrderKeyReach takes as no entry.
    if (const INTERNAL_ERROR e = TblGetWorkAreaAndTable(ulConnection, f.usHandle, pulWorkArea, pulTable)) return e;
    if (f.sSlot != MOVE_NATURAL_ORDER)
        return MoveIndexFromSlot(ulConnection, *pulWorkArea, f.sSlot, pulIndexEntry);
    return 0;
}

// How far a search in the order of an index entry reads a key sent with a
// request (the zeros after the key sent need go no further); the whole key
// buffer when the kind does not say.
std::uint32_t OrderKeyReach(std::uint32_t ulIndexEntry, std::int16_t sTag)
{
    // Entry 0, a missing index table and an entry beyond the table all fall back to the full key
    // buffer, so the array is never indexed with them.
    if (!gpstIndexTable || ulIndexEntry == 0 || ulIndexEntry >= gulIndexTableEntries) return MOVE_KEY_BUFFER_SIZE;
    const INDEX_ENTRY &x = gpstIndexTable[ulIndexEntry];
    const INDEX_KIND_OPS *ops = IndexKindOps(x.ucIndexType);
    return ops && ops->pfnKeyLength ? ops->pfnKeyLength(x, sTag) : MOVE_KEY_BUFFER_SIZE;
}

// The data buffer holds at least n bytes (its content may go).
INTERNAL_ERROR GrowData(std::uint32_t ulConnection, std::uint64_t ullBytes)
{
    // The size is compared while it is still 64 bits wide. Narrowing first could turn a huge
    // product into a small number that passes.
    if (ullBytes > MOVE_MAX_REPLY_DATA) return TblLogged(ERR_BAD_DATA_SIZE, ulConnection, nullptr);
    USER_ENTRY *u = TblUser(ulConnection);
    // A buffer that is already large enough is kept with its content. Otherwise its address and
    // content may change, so callers read u->pucDataBuffer again after this call and hold no older
    // pointer.
    if (u->pucDataBuffer && u->ulDataBufferSize >= ullBytes) return 0;
    return MemGrowUserBuffer(ulConnection, std::uint32_t(ullBytes), false);
}

// Ends each handler once the reply fields are in the header. An error drops the data but keeps the
// header length, so the position fields still go out beside the status. Without a user entry only
// the status is stored.
void Finish(USER_ENTRY *u, REQUEST_HEADER *pstHeader, INTERNAL_ERROR e, std::uint16_t usHeaderLength,
            std::uint32_t ulDataLength)
{
    plat::PutU32(pstHeader->aucBytes + RPH_STATUS, e);
    if (!u) return;
    u->usReplyHeaderLength = usHeaderLength;
    u->ulDataLength = e ? 0 : ulDataLength;
}

// ---- top and bottom ---------------------------------------------------------

void GoEnd(bool bTop, std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    // Serves both ends of the order for the plain and the cursor codes. The read flag sits at +5,
    // between slot and tag, so this layout cannot go through SkipFields.
    USER_ENTRY *u = TblUser(ulConnection);
    std::uint8_t *h = pstHeader->aucBytes;
    const std::uint8_t ucCode = h[RQH_CODE];
    MoveFields f;
    f.usHandle = plat::GetU16(h + 1);
    f.sSlot = std::int16_t(plat::GetU16(h + 3));
    const bool bRead = h[5] != 0;
    f.sTag = std::int16_t(plat::GetU16(h + 6));
    f.ucPad = h[8];
    const bool bCursorForm = ucCode == 82 || ucCode == 83;
    // Only codes 82 and 83 carry a statement number at +9. For the plain codes those bytes are not
    // looked at and the number stays 0.
    const std::uint32_t ulStatement = bCursorForm ? plat::GetU32(h + 9) : 0;
    const std::uint16_t usReplyLength = bCursorForm ? 17 : 12;
    std::uint32_t ulRecord = 0, ulLength = 0, ulLeaf = 0;

    auto run = [&]() -> INTERNAL_ERROR {
        // Top checks the handle before everything else, bottom only after tag and slot. The order
        // decides which error is answered when several fields are bad, for example a bad handle
        // together with tag 50.
        if (bTop) {
            if (const INTERNAL_ERROR e = TblCheckHandle(ulConnection, f.usHandle)) return e;
        }
        // Binding a statement's cursor is the SQL engine's; without it no
        // statement exists that could be bound.
        if (ulStatement != 0) return TblLogged(ERR_BAD_QUERY_TABLE, ulConnection, nullptr);
        if (const INTERNAL_ERROR e = CheckTag(ulConnection, f.sTag)) return e;
        if (const INTERNAL_ERROR e = CheckSlot(ulConnection, f.sSlot, true)) return e;
        if (!bTop) {
            if (const INTERNAL_ERROR e = TblCheckHandle(ulConnection, f.usHandle)) return e;
        }
        std::uint32_t ulWorkArea = 0, ulTable = 0, ulIndexEntry = 0;
        if (const INTERNAL_ERROR e = Resolve(ulConnection, f, &ulWorkArea, &ulTable, &ulIndexEntry)) return e;
        // Room for one whole record is made before the move, which is handed the buffer without
        // its size. The pointer is read from u afterwards because growing may replace the buffer.
        if (const INTERNAL_ERROR e = GrowData(ulConnection, gpstFileTable[ulTable].ulRecordLength)) return e;
        INTERNAL_ERROR e = bTop ? MoveGoTop(ulConnection, ulIndexEntry, f.usHandle, f.sSlot, f.sTag, u->pucDataBuffer,
                                            &ulLength, &ulRecord, &ulLeaf, bRead, f.ucPad, true)
                                : MoveGoBottom(ulConnection, ulIndexEntry, f.usHandle, f.sSlot, f.sTag,
                                               u->pucDataBuffer, &ulLength, &ulRecord, &ulLeaf, bRead, f.ucPad, true);
        if (e) return e;
        // The length is passed by address, so the reply uses whatever value it holds after this
        // call.
        return MoveSyncCursor(ulWorkArea, 0, &ulLength, u->pucDataBuffer);
    };
    const INTERNAL_ERROR e = run();
    // Clears +4 to +16, the rest of the longest reply (4 + 13 = 17 bytes). The cursor form
    // therefore answers zeros from +12 on instead of leftover request bytes.
    std::memset(h + 4, 0, 13);
    plat::PutU32(h + 4, e ? 0 : ulRecord);
    plat::PutU32(h + 8, e ? 0 : ulLeaf);
    // Record 0 means no record was reached, and then no image is sent even if a length was set.
    Finish(u, pstHeader, e, usReplyLength, ulRecord ? ulLength : 0);
}

// Skip from the current record, stepping on past records that another
// transaction hides.
INTERNAL_ERROR SkipVisible(std::uint32_t ulConnection, const MoveFields &f, std::uint32_t ulCurrent, std::int32_t lCount,
                           const std::uint8_t *pucKey, std::uint16_t *pusEof, std::uint16_t *pusBof,
                           std::uint8_t *pucBuffer, std::uint32_t *pulLength, std::uint32_t *pulRecord,
                           READ_AHEAD_BLOCK *pstBlock, bool bLock, MOVE_SKIP_RUN *pstRun = nullptr)
{
    // The key belongs to the record the skip starts from, so only this first call gets it. Each
    // repeat starts at the hidden record just reached: one step from 5 that lands on a hidden 6
    // goes on from 6 and may reach 7.
    INTERNAL_ERROR e = MoveSkip(ulConnection, f.usHandle, f.sSlot, f.sTag, ulCurrent, lCount, pucKey, f.ucPad, pusEof,
                                pusBof, pucBuffer, pulLength, pulRecord, pstBlock, bLock, pstRun);
    // Without a record number there is no place to step on from, so the loop ends and the caller
    // gets MOVE_NOT_VISIBLE as the error.
    while (e == MOVE_NOT_VISIBLE && *pulRecord != 0) {
        e = MoveSkip(ulConnection, f.usHandle, f.sSlot, f.sTag, *pulRecord, lCount, nullptr, f.ucPad, pusEof, pusBof,
                     pucBuffer, pulLength, pulRecord, pstBlock, bLock, pstRun);
    }
    return e;
}

// The read lock of an index order held across the steps of one request.
class OrderHold {
public:
    OrderHold() = default;
    // A copied hold would release the same lock twice.
    OrderHold(const OrderHold &) = delete;
    OrderHold &operator=(const OrderHold &) = delete;
    ~OrderHold()
    {
        // Releasing in the destructor covers every early return of the request, and a hold that
        // never got its lock releases nothing.
        if (bHeld_) IndexUnlockOrder(*pstOrder_, ulLock_);
    }
    // The order outlives the hold (the run of the request's skips keeps it).
    INTERNAL_ERROR Take(const INDEX_ORDER &stOrder)
    {
        pstOrder_ = &stOrder;
        if (const INTERNAL_ERROR e = IndexLockOrder(stOrder, LOCK_MODE_INDEX_READ, &ulLock_)) return e;
        // Set only once the lock is granted; after a failed attempt the destructor must not
        // unlock.
        bHeld_ = true;
        return 0;
    }
    bool Held() const { return bHeld_; }

private:
    const INDEX_ORDER *pstOrder_ = nullptr;
    std::uint32_t ulLock_ = 0;
    bool bHeld_ = false;
};

// The layout shared by the skips, the record numbers, seek and scope end: handle at +1, slot at
// +3, tag at +5, one byte at +7. The casts turn 0xFFFF into -1, the value the checks allow.
MoveFields SkipFields(const std::uint8_t *h)
{
    MoveFields f;
    f.usHandle = plat::GetU16(h + 1);
    f.sSlot = std::int16_t(plat::GetU16(h + 3));
    f.sTag = std::int16_t(plat::GetU16(h + 5));
    f.ucPad = h[7];
    return f;
}

// Natural order is allowed here, so only requests that can walk without an index use this check.
INTERNAL_ERROR CheckSkipFields(std::uint32_t ulConnection, const MoveFields &f)
{
    if (const INTERNAL_ERROR e = CheckTag(ulConnection, f.sTag)) return e;
    if (const INTERNAL_ERROR e = CheckSlot(ulConnection, f.sSlot, true)) return e;
    return TblCheckHandle(ulConnection, f.usHandle);
}

} // namespace

void RddGoTop(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    GoEnd(true, ulConnection, pstHeader);
}

void RddGoBottom(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    GoEnd(false, ulConnection, pstHeader);
}

void RddSkipOne(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    USER_ENTRY *u = TblUser(ulConnection);
    std::uint8_t *h = pstHeader->aucBytes;
    const MoveFields f = SkipFields(h);
    // The count is signed: a negative one moves towards the beginning.
    const std::int32_t lCount = std::int32_t(plat::GetU32(h + 8));
    const std::uint32_t ulCurrent = plat::GetU32(h + 12);
    std::uint16_t usEof = 0, usBof = 0;
    std::uint32_t ulRecord = 0, ulLength = 0;
    auto run = [&]() -> INTERNAL_ERROR {
        if (const INTERNAL_ERROR e = CheckSkipFields(ulConnection, f)) return e;
        std::uint32_t ulWorkArea = 0, ulTable = 0, ulIndexEntry = 0;
        if (const INTERNAL_ERROR e = Resolve(ulConnection, f, &ulWorkArea, &ulTable, &ulIndexEntry)) return e;
        const std::uint32_t ulRecordLength = gpstFileTable[ulTable].ulRecordLength;
        // The key of the current record arrives in the data buffer, where the
        // image of the record reached goes.
        MOVE_KEY key;
        // Taken before GrowData, which may drop the buffer's content. A missing buffer counts as a
        // key of length 0.
        const std::uint8_t *pucKey =
            f.sSlot != MOVE_NATURAL_ORDER ? key.Take(u->pucDataBuffer, u->pucDataBuffer ? u->ulDataLength : 0) : nullptr;
        if (const INTERNAL_ERROR e = GrowData(ulConnection, ulRecordLength)) return e;
        const INTERNAL_ERROR e = SkipVisible(ulConnection, f, ulCurrent, lCount, pucKey,
                                             &usEof, &usBof, u->pucDataBuffer, &ulLength, &ulRecord, nullptr, true);
        return e;
    };
    const INTERNAL_ERROR e = run();
    // Both flags and the record are stored even after an error; Finish then only suppresses the
    // image.
    plat::PutU16(h + 4, usBof);
    plat::PutU16(h + 6, usEof);
    plat::PutU32(h + 8, ulRecord);
    Finish(u, pstHeader, e, 12, ulRecord ? ulLength : 0);
}

void RddSkip(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    USER_ENTRY *u = TblUser(ulConnection);
    std::uint8_t *h = pstHeader->aucBytes;
    const MoveFields f = SkipFields(h);
    std::int32_t lCount = std::int32_t(plat::GetU32(h + 8));
    std::uint32_t ulCurrent = plat::GetU32(h + 12);
    // Both flags start at 1, so a request that fails before its first step answers with both set.
    // A request for zero records also returns with them unchanged.
    std::uint16_t usEof = 1, usBof = 1, usGot = 0;
    std::uint32_t ulTail = 0;   // the count on success, the failing record otherwise
    std::uint32_t ulRecordLength = 0;
    READ_AHEAD_BLOCK stBlock{};
    auto run = [&]() -> INTERNAL_ERROR {
        // The data starts with a 16-bit number of records wanted, so two bytes are the least. A
        // key, if sent, starts at +4.
        if (!u || !u->pucDataBuffer || u->ulDataLength < 2) return TblLogged(ERR_BAD_DATA_POINTER, ulConnection, nullptr);
        std::uint32_t ulWanted = plat::GetU16(u->pucDataBuffer);
        if (const INTERNAL_ERROR e = CheckSkipFields(ulConnection, f)) return e;
        std::uint32_t ulWorkArea = 0, ulTable = 0, ulIndexEntry = 0;
        if (const INTERNAL_ERROR e = Resolve(ulConnection, f, &ulWorkArea, &ulTable, &ulIndexEntry)) return e;
        OPEN_TABLE &t = gpstFileTable[ulTable];
        // Kept outside the lambda because the reply's data length is worked out from it after the
        // run.
        ulRecordLength = t.ulRecordLength;
        // The steps of an index order share what the request resolved and
        // the order, made once here (the first step resolves nothing again).
        MOVE_SKIP_RUN stRun;
        // A count of 0 in an index order is left to the step loop further down, without a prepared
        // run or a held lock.
        const bool bOrderRun = f.sSlot != MOVE_NATURAL_ORDER && lCount != 0;
        MOVE_KEY key;
        const std::uint8_t *pucKey = nullptr;
        if (f.sSlot == MOVE_NATURAL_ORDER) {
            const WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
            MoveInitReadAhead(ulConnection, ulTable, 0, w.pstWyxTable, w.pstWyxCursor, ulWanted, lCount, &stBlock);
        } else if (u->ulDataLength > 4) {
            // The key is taken before the buffer grows, and its reach depends on the index entry,
            // so this has to follow Resolve.
            pucKey = key.Take(u->pucDataBuffer + 4, u->ulDataLength - 4, OrderKeyReach(ulIndexEntry, f.sTag));
        }
        // A reply never exceeds the message limit: ask for fewer records.
        const std::uint64_t ullEach = std::uint64_t(ulRecordLength) + 4;
        // Each answer takes the record plus 4 bytes for its number. With records of 1020 bytes
        // that is 1024, so at most 16777216 / 1024 = 16384 fit, and a request for 20000 is cut to
        // that. A record larger than the limit gives 0, which ends the request just below.
        if (ulWanted * ullEach > MOVE_MAX_REPLY_DATA) ulWanted = std::uint32_t(MOVE_MAX_REPLY_DATA / ullEach);
        if (const INTERNAL_ERROR e = GrowData(ulConnection, ulWanted * ullEach)) return e;
        if (ulWanted == 0) return 0;
        // The steps of an index order under one hold of its read lock: no
        // other connection changes a key between them, so each steps on from
        // the place the one before left.
        OrderHold stHold;
        // Remembered now because the step loop clears pucKey after its first record, while the
        // error handling still has to know whether the request sent a key.
        const bool bKeySent = pucKey != nullptr;
        if (bOrderRun) {
            // The run must be ready before the lock is taken, since the lock is taken on the order
            // stored in it.
            if (const INTERNAL_ERROR e =
                    MoveReadySkipRun(ulConnection, ulWorkArea, ulTable, ulIndexEntry, f.sSlot, f.sTag, &stRun))
                return e;
            // stHold is declared after stRun and so destroyed before it; the unlock still finds
            // the order it points to. Swapping the declarations would break that.
            if (const INTERNAL_ERROR e = stHold.Take(stRun.stOrder)) return e;
        }
        INTERNAL_ERROR e = 0;
        // Under an optimized filter in natural order the records come in one
        // run: the work area and table are resolved once, not per record.
        const bool bRun = f.sSlot == MOVE_NATURAL_ORDER && lCount != 0 && MoveFilterBitmapsActive(ulWorkArea);
        if (bRun) {
            std::uint32_t ulGot = 0;
            bool bEnd = false;
            e = MoveSkipFilteredRun(ulConnection, f.usHandle, ulCurrent, lCount, f.ucPad, ulWanted, u->pucDataBuffer,
                                    std::size_t(ullEach), stBlock.ulCapacity > 1 ? &stBlock : nullptr, &ulGot, &bEnd);
            // The narrowing fits because the number wanted came from a 16-bit field and was only
            // ever lowered.
            usGot = std::uint16_t(ulGot);
            usEof = usBof = 0;
            // An end is reported only when nothing was gathered, on the side the count points to.
            // If two records come before the end, they are answered with both flags 0, and the
            // next request from the last one meets the end.
            if (!e && bEnd && usGot == 0) (lCount > 0 ? usEof : usBof) = 1;
        }
        // The steps of an index order, in one run under the hold.
        if (stHold.Held()) {
            std::uint32_t ulGot = 0;
            e = MoveSkipRunRecords(ulConnection, f.usHandle, stRun, ulCurrent, lCount, pucKey, f.ucPad, ulWanted,
                                   u->pucDataBuffer, std::size_t(ullEach), &ulGot, &usEof, &usBof);
            usGot = std::uint16_t(ulGot);
            // As the steps one at a time below: the records gathered are answered.
            if (e == MOVE_KEY_NOT_FOUND && (usGot || !bKeySent)) e = 0;
            else if (!e && usGot && (usEof || usBof)) usEof = usBof = 0;
        }
        // Takes the cases the two runs above leave over: natural order without active filter
        // bitmaps, and an index order with count 0.
        while (!bRun && !stHold.Held() && usGot < ulWanted) {
            // Slots lie one after another, each with the number in its first 4 bytes and the image
            // behind it. With 100-byte records the third slot starts at 208 and its image at 212.
            std::uint8_t *pSlot = u->pucDataBuffer + std::size_t(usGot) * ullEach;
            std::uint16_t usE = 0, usB = 0;
            std::uint32_t ulRec = 0, ulLen = 0;
            e = SkipVisible(ulConnection, f, ulCurrent, lCount, pucKey, &usE, &usB, pSlot + 4, &ulLen, &ulRec,
                            stBlock.ulCapacity > 1 ? &stBlock : nullptr, true);
            usEof = usE;
            usBof = usB;
            if (e) {
                // Gives the client the record where the step failed. It stays in the reply even if
                // the error is dropped below, unless it is 0.
                ulTail = ulRec;
                // The records gathered are answered. A first step from a key
                // the request sent that is not in the order answers 9022 with
                // the record at +10; without a key the server only lost its
                // place (past an end), which answers no records, as before.
                if (e == MOVE_KEY_NOT_FOUND && (usGot || !bKeySent)) e = 0;
                break;
            }
            if (usE || usB) {
                // The records gathered go out without an end flag; the client learns of the end
                // from its next request.
                if (usGot) usEof = usBof = 0;
                break;
            }
            // The number is stored only after the step succeeded, so a failed or end step never
            // adds a slot to the reply.
            plat::PutU32(pSlot, ulRec);
            ++usGot;
            ulCurrent = ulRec;
            // Only the first step uses the full count. In a plain natural order, count 5 from
            // record 10 with three wanted gives 15, 16 and 17. Any count below 1 goes on with -1.
            lCount = lCount > 0 ? 1 : -1;
            pucKey = nullptr;
            // The test for zero keeps the unsigned counter from wrapping around.
            if (stBlock.ulToCome) --stBlock.ulToCome;
        }
        // A full reply says nothing about an end.
        if (usGot == ulWanted) usEof = usBof = 0;
        if (!e && !ulTail) ulTail = t.ulRecordCount;
        if (!e && ulRecordLength) {
            std::uint32_t ulLen = ulRecordLength;
            e = MoveSyncCursor(ulWorkArea, usGot, &ulLen, u->pucDataBuffer);
        }
        return e;
    };
    const INTERNAL_ERROR e = run();
    // Runs after every outcome, also when no read-ahead was set up; the block was zeroed at its
    // declaration for that case.
    MoveFreeReadAhead(&stBlock);
    plat::PutU16(h + 4, usBof);
    plat::PutU16(h + 6, usEof);
    plat::PutU16(h + 8, e ? 0 : usGot);
    plat::PutU32(h + 10, ulTail);
    // The product fits 32 bits because the number wanted was cut to the reply limit. Three records
    // of 100 bytes give 3 * 104 = 312.
    Finish(u, pstHeader, e, 14, std::uint32_t(usGot) * (ulRecordLength + 4));
}

void RddReadRecordNumbers(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    USER_ENTRY *u = TblUser(ulConnection);
    std::uint8_t *h = pstHeader->aucBytes;
    const MoveFields f = SkipFields(h);
    const std::int32_t lN = std::int32_t(plat::GetU32(h + 8));
    std::uint32_t ulCurrent = plat::GetU32(h + 12);
    // The walk is always one record at a time and n gives only direction and number. For n = 0 the
    // direction is -1, but the loop makes no step.
    const std::int32_t lDir = lN < 1 ? -1 : 1;
    // |n| without overflow, and never more numbers than a reply can hold.
    std::uint64_t ullCount = lN < 0 ? std::uint64_t(-std::int64_t(lN)) : std::uint64_t(lN);
    // The cap is 16777216 / 4 = 4194304 numbers. For n = -2147483648 the negation is done in 64
    // bits, gives 2147483648 and is then cut to the cap.
    if (ullCount > MOVE_MAX_REPLY_DATA / 4) ullCount = MOVE_MAX_REPLY_DATA / 4;
    std::uint16_t usEof = 0, usBof = 0;
    std::vector<std::uint32_t> list;
    std::uint32_t ulTail = 0;   // bytes of the last record's key after the numbers
    READ_AHEAD_BLOCK stBlock{};
    auto run = [&]() -> INTERNAL_ERROR {
        try {
            // All the room is reserved here, where running out of memory becomes an error code.
            // The loop adds at most ullCount numbers, so push_back has no need to allocate outside
            // this try.
            list.reserve(std::size_t(ullCount));
        } catch (const std::bad_alloc &) {
            return TblLogged(ERR_NO_MEMORY, ulConnection, nullptr);
        }
        if (const INTERNAL_ERROR e = CheckSkipFields(ulConnection, f)) return e;
        std::uint32_t ulWorkArea = 0, ulTable = 0, ulIndexEntry = 0;
        if (const INTERNAL_ERROR e = Resolve(ulConnection, f, &ulWorkArea, &ulTable, &ulIndexEntry)) return e;
        const OPEN_TABLE &t = gpstFileTable[ulTable];
        if (f.sSlot == MOVE_NATURAL_ORDER && lDir > 0) {
            const WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
            // Reading ahead is set up only for a forward walk in natural order; in the other cases
            // the steps get a null block.
            MoveInitReadAhead(ulConnection, ulTable, 0, w.pstWyxTable, w.pstWyxCursor, std::uint32_t(ullCount), lDir,
                              &stBlock);
        }
        MOVE_KEY key;
        const std::uint8_t *pucKey =
            f.sSlot != MOVE_NATURAL_ORDER && u->pucDataBuffer ? key.Take(u->pucDataBuffer, u->ulDataLength) : nullptr;
        // The buffer first holds one record image at a time and later the numbers, so it needs the
        // larger of the two. For 200-byte records, 10 numbers need 200 bytes and 100 numbers need
        // 400.
        const std::uint64_t ullNeed = ullCount * 4 > t.ulRecordLength ? ullCount * 4 : t.ulRecordLength;
        if (const INTERNAL_ERROR e = GrowData(ulConnection, ullNeed)) return e;
        for (std::uint64_t i = 0; i < ullCount; ++i) {
            std::uint32_t ulRec = 0, ulLen = 0;
            const INTERNAL_ERROR e = SkipVisible(ulConnection, f, ulCurrent, lDir, pucKey, &usEof, &usBof,
                                                 u->pucDataBuffer, &ulLen, &ulRec,
                                                 stBlock.ulCapacity > 1 ? &stBlock : nullptr, true);
            // An error gives up the whole list: the reply has count 0 and no data, unlike RddSkip,
            // which can still answer records gathered before a key was not found.
            if (e) return e;
            // Reaching an end is no error. The numbers found so far are answered together with the
            // flag, which tells the client why there are fewer than it asked for.
            if (usEof || usBof) break;
            list.push_back(ulRec);
            ulCurrent = ulRec;
            // The key describes only the starting record; later steps go by record number.
            pucKey = nullptr;
            if (stBlock.ulToCome) --stBlock.ulToCome;
        }
        // An index order answers the key of the last record reached after the
        // numbers; the buffer still holds that record's image.
        if (f.sSlot != MOVE_NATURAL_ORDER && !usEof && !usBof && !list.empty() && gpstIndexTable &&
            ulIndexEntry < gulIndexTableEntries) {
            const INDEX_ENTRY &x = gpstIndexTable[ulIndexEntry];
            const bool bTag = f.sTag >= 0 && std::size_t(f.sTag) < x.astTags.size();
            // A tag outside the entry's tags, -1 included, takes the key length of the entry.
            const std::uint32_t ulKeyLength = bTag ? x.astTags[std::size_t(f.sTag)].usKeyLength : x.usKeyLength;
            std::vector<std::uint8_t> image(u->pucDataBuffer, u->pucDataBuffer + t.ulRecordLength);
            std::vector<std::uint8_t> last(ulKeyLength);
            if (const INTERNAL_ERROR e = IndexEvalKey(ulConnection, ulWorkArea, ulIndexEntry, f.sTag, image.data(),
                                                      last.data()))
                return e;
            // The key was evaluated into a vector of its own, so it survives if growing drops the
            // buffer's content. Three numbers and a 10-byte key need 22 bytes, with the key at 12.
            if (const INTERNAL_ERROR e = GrowData(ulConnection, list.size() * 4 + ulKeyLength)) return e;
            std::memcpy(u->pucDataBuffer + list.size() * 4, last.data(), ulKeyLength);
            ulTail = ulKeyLength;
        }
        // The numbers go in last, because until the key was evaluated the buffer held the image of
        // the last record.
        for (std::size_t i = 0; i < list.size(); ++i) plat::PutU32(u->pucDataBuffer + 4 * i, list[i]);
        return 0;
    };
    const INTERNAL_ERROR e = run();
    MoveFreeReadAhead(&stBlock);
    plat::PutU16(h + 4, usBof);
    plat::PutU16(h + 6, usEof);
    plat::PutU32(h + 8, e ? 0 : std::uint32_t(list.size()));
    Finish(u, pstHeader, e, 12, std::uint32_t(list.size() * 4 + ulTail));
}

void RddSeek(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    USER_ENTRY *u = TblUser(ulConnection);
    std::uint8_t *h = pstHeader->aucBytes;
    const MoveFields f = SkipFields(h);
    const std::uint16_t usSoft = plat::GetU16(h + 8);
    const std::uint16_t usKeyLength = plat::GetU16(h + 10);
    const bool bRead = h[12] != 0;
    // A request refused before the seek thus answers not found and at the end.
    std::uint16_t usFound = 0, usEof = 1;
    std::uint32_t ulRecord = 0, ulLength = 0, ulLeaf = 0;
    auto run = [&]() -> INTERNAL_ERROR {
        if (const INTERNAL_ERROR e = CheckTag(ulConnection, f.sTag)) return e;
        if (const INTERNAL_ERROR e = CheckSlot(ulConnection, f.sSlot, false)) return e;
        if (const INTERNAL_ERROR e = TblCheckHandle(ulConnection, f.usHandle)) return e;
        if (usSoft > 1) return TblLogged(ERR_BAD_FLAGS, ulConnection, nullptr);
        // The key length comes from the request, so it is held against the bytes that really
        // arrived; a longer one would read beyond the data.
        if (!u->pucDataBuffer || usKeyLength > u->ulDataLength) return TblLogged(ERR_BAD_DATA_POINTER, ulConnection, nullptr);
        // The work area and table are resolved (and their errors answered) by the seek.
        return MoveSeek(ulConnection, f.usHandle, f.sSlot, f.sTag, usSoft == 1, usKeyLength, u->pucDataBuffer, &usEof,
                        &usFound, u->pucDataBuffer, &ulLength, &ulRecord, &ulLeaf, bRead, f.ucPad, false, true);
    };
    const INTERNAL_ERROR e = run();
    plat::PutU16(h + 4, usFound);
    plat::PutU16(h + 6, usEof);
    plat::PutU32(h + 8, ulRecord);
    plat::PutU32(h + 12, ulLeaf);
    // The buffer held the search key on entry, so without a record the data length is 0 and the
    // key is not sent back as an image.
    Finish(u, pstHeader, e, 16, ulRecord ? ulLength : 0);
}

void RddScopeEnd(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    USER_ENTRY *u = TblUser(ulConnection);
    std::uint8_t *h = pstHeader->aucBytes;
    const MoveFields f = SkipFields(h);
    const std::uint16_t usKeyLength = plat::GetU16(h + 10);
    const bool bRead = h[12] != 0;
    std::uint32_t ulRecord = 0, ulLength = 0, ulLeaf = 0;
    auto run = [&]() -> INTERNAL_ERROR {
        if (const INTERNAL_ERROR e = CheckTag(ulConnection, f.sTag)) return e;
        if (const INTERNAL_ERROR e = CheckSlot(ulConnection, f.sSlot, false)) return e;
        if (const INTERNAL_ERROR e = TblCheckHandle(ulConnection, f.usHandle)) return e;
        std::uint32_t ulWorkArea = 0, ulTable = 0, ulIndexEntry = 0;
        if (const INTERNAL_ERROR e = Resolve(ulConnection, f, &ulWorkArea, &ulTable, &ulIndexEntry)) return e;
        // The key is checked only after the table and order are resolved, so their errors come
        // first; in RddSeek the key check comes first.
        if (!u->pucDataBuffer || usKeyLength > u->ulDataLength) return TblLogged(ERR_BAD_DATA_POINTER, ulConnection, nullptr);
        // The buffer gives the key and is the only one at hand, so the key has to stay in it
        // untouched until this call.
        return MoveGoScopeEnd(ulConnection, ulIndexEntry, ulWorkArea, f.sSlot, f.sTag, f.usHandle, u->pucDataBuffer,
                              f.ucPad, true, usKeyLength, bRead, &ulRecord, &ulLength, &ulLeaf);
    };
    const INTERNAL_ERROR e = run();
    plat::PutU32(h + 4, ulRecord);
    plat::PutU32(h + 8, ulLeaf);
    Finish(u, pstHeader, e, 12, ulRecord ? ulLength : 0);
}

void RddGetFTSScore(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    USER_ENTRY *u = TblUser(ulConnection);
    std::uint8_t *h = pstHeader->aucBytes;
    MoveFields f;
    f.usHandle = plat::GetU16(h + 1);
    f.sSlot = std::int16_t(plat::GetU16(h + 3));
    f.sTag = std::int16_t(plat::GetU16(h + 5));
    const std::uint16_t usMode = plat::GetU16(h + 7);
    std::uint32_t ulScore = 0;
    auto run = [&]() -> INTERNAL_ERROR {
        if (const INTERNAL_ERROR e = CheckTag(ulConnection, f.sTag)) return e;
        if (const INTERNAL_ERROR e = CheckSlot(ulConnection, f.sSlot, false)) return e;
        if (const INTERNAL_ERROR e = TblCheckHandle(ulConnection, f.usHandle)) return e;
        // Mode 0 reaches the engine as true and mode 1 as false; other values are refused.
        if (usMode > 1) return TblLogged(ERR_BAD_FLAGS, ulConnection, nullptr);
        std::uint32_t ulWorkArea = 0, ulTable = 0, ulIndexEntry = 0;
        if (const INTERNAL_ERROR e = Resolve(ulConnection, f, &ulWorkArea, &ulTable, &ulIndexEntry)) return e;
        // Content orders are served by the full-text engine (index/fts_index.h).
        const std::uint32_t ulWord = std::min<std::uint32_t>(plat::GetU16(h + 9), u->ulDataLength);
        // The word's length is cut to the data received rather than refused, so a claimed 40 with
        // 12 bytes sent is used as 12. The header may still be read here because the reply is
        // written only after the lambda returns.
        return FtsWordScoreOfOrder(ulConnection, ulWorkArea, f.sSlot, f.sTag, plat::GetU32(h + 11), u->pucDataBuffer,
                                   ulWord, usMode == 0, &ulScore);
    };
    const INTERNAL_ERROR e = run();
    // After an error the score is 0; success is told by the status alone, since a valid request
    // may also score 0.
    plat::PutU32(h + 4, e ? 0 : ulScore);
    Finish(u, pstHeader, e, 8, 0);
}
