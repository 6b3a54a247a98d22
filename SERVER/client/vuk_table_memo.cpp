// Memo, BLOB and variable-length values of the table object: the request
// builders that write a whole value, start a BLOB and write it in pieces,
// read pieces back, and the pending memo texts written before the record
// that refers to them.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "client/vuk_requests.h"
#include "client/vuk_table.h"
#include "platform/byteorder.h"

namespace {

// Moves memo, BLOB and variable-length values between columns and the server, and keeps the
// references to them in the record buffer. Small memo texts stay pending in their columns until
// WriteModifiedMemos sends them, stores the returned blocks in the record, and MemosWritten clears
// the marks once the record is written. BLOBs go out at once through SetBinary, which calls
// vqWriteBlob, which starts the value with vqInitBlob when the column does not describe it yet.
// The column's block, length and data type are the state that ties one piece to the next. Layouts
// differ by table type: JXB records hold a block and a length, the others only a block.
constexpr std::uint32_t kPrefix = 16;

bool IsPictureType(std::uint16_t t) { return t == VUK_FT_BINARY || t == VUK_FT_IMAGE; }
// VUK_FT_PICTURE belongs to this group, not to IsPictureType. Values of these two types carry no
// 16-byte prefix, so the offset arithmetic below depends on the distinction.
bool IsFoxBlob(std::uint16_t t) { return t == VUK_FT_GENERAL || t == VUK_FT_PICTURE; }

// The 16 bytes before a DBF binary or image value.
void Prefix(std::uint8_t *p, std::uint16_t usType, std::uint32_t ulLength)
{
    // Bytes 0 to 7 hold the tag, 9 to 11 the fixed marks and 12 to 15 the length; byte 8 stays
    // zero.
    std::memset(p, 0, kPrefix);
    std::memcpy(p, usType == VUK_FT_IMAGE ? "@SIXPIC@" : "@R_BLOB@", 8);
    p[9] = 0x1A, p[10] = 0x0B, p[11] = 0x0C;
    plat::PutU32(p + 12, ulLength);
}

// The block reference the record holds for a memo-like field.
std::uint32_t RecordBlock(const CTABLE &t, const CCOLUMN &c)
{
    const std::uint8_t *p = t.pucRecord + c.usOffset;
    // Fields of 4 or 9 bytes hold the number in binary. In other widths it is decimal text, read
    // from at most the first ten bytes: leading blanks are skipped, so a blank field gives 0,
    // which stands for no value.
    if (c.usLength == 4 || c.usLength == 9) return plat::GetU32(p);
    std::uint32_t v = 0, i = 0;
    while (i < c.usLength && i < 10 && p[i] == ' ') ++i;
    for (std::uint32_t k = 0; i < c.usLength && k < 10 && p[i] >= '0' && p[i] <= '9'; ++i, ++k)
        v = v * 10 + std::uint32_t(p[i] - '0');
    return v;
}

void PutRecordBlock(CTABLE &t, const CCOLUMN &c, std::uint32_t ulBlock)
{
    std::uint8_t *p = t.pucRecord + c.usOffset;
    if (c.usLength == 4 || c.usLength == 9) {
        plat::PutU32(p, ulBlock);
        return;
    }
    // Block 0 is written as blanks, which RecordBlock reads as 0 again. Other numbers are
    // right-aligned: for 1234 in a field of ten, w is 10 and the digits land in bytes 6 to 9.
    std::memset(p, ' ', c.usLength);
    if (!ulBlock) return;
    const std::string s = std::to_string(ulBlock);
    const std::uint32_t w = std::min<std::uint32_t>(c.usLength, 10);
    std::memcpy(p + (w - s.size()), s.data(), s.size());
}

} // namespace

std::uint32_t CTABLE::vqWriteMemo(CCOLUMN &c, std::uint8_t ucOption, std::uint32_t ulValue)
{
    if (bInMemory) return MemRefuse("vqWriteMemo");
    const bool bJxb = usTableType == VUK_TABLE_JXB;
    const std::uint32_t n = c.ulValueLength;
    // The trailer is written in place behind the value, so the column's buffer must have room for
    // it: 4 bytes for JXB, 1 for the others.
    if (c.ulCapacity < n + (bJxb ? 4 : 1)) return JexSetInternalError(5001, __FILE__, __LINE__);
    std::uint32_t ulSend;
    if (bJxb) {
        // A JXB value is followed by four extra bytes, not counted in the length in the header.
        // For 100 bytes it sends 104 and declares 100; the other types send 101 and declare 101,
        // terminator included.
        plat::PutU32(c.pucValue + n, ulValue);
        ulSend = n + 4;
    } else {
        c.pucValue[n] = 0x1A;
        ulSend = n + 1;
    }
    VUK_HEADER h(47, usServerHandle, 18);
    h.U32(3, c.ulMemoBlock);
    h.U32(7, bJxb ? n : n + 1);
    h.U32(11, ulRecord);
    h.U8(15, ucOption);
    h.U16(16, c.usOffset);
    std::uint8_t r[8] = {};
    const std::uint8_t *pucSend = c.pucValue;
    std::vector<std::uint8_t> enciphered;
    if (MemoBytesEnciphered()) {
        // The column keeps the plain text; a DBT value hides its terminator
        // too (the table engine finds it by deciphering).
        enciphered.assign(c.pucValue, c.pucValue + ulSend);
        // For JXB and CDX only the n value bytes are enciphered and the trailer stays readable to
        // the server.
        MemoCipher(enciphered.data(), bJxb || usTableType == VUK_TABLE_CDX ? n : n + 1, 0);
        pucSend = enciphered.data();
    }
    if (std::uint32_t e = VukSendHeader(pConnection, "vqWriteMemo", h, r, 8, pucSend, ulSend)) return e;
    // The server may place the value elsewhere. The caller must copy this block into the record,
    // or the record would still refer to the old one.
    c.ulMemoBlock = plat::GetU32(r + 4);
    return 0;
}

// Starts a new value and returns its block. With bWhole the value travels in the same request,
// marked by a different first header byte; otherwise only a short start goes out and vqWriteBlob
// sends the pieces. Column and record are left unchanged, and *pulBlock is set only on success.
std::uint32_t CTABLE::vqInitBlob(CCOLUMN &c, std::uint16_t usType, std::uint32_t ulLength, std::uint32_t *pulBlock,
                                 const std::uint8_t *pucValue, bool bWhole)
{
    if (bInMemory) return MemRefuse("vqInitBlob");
    VUK_HEADER h(54, usServerHandle, 18);
    h.U32(3, c.ulMemoBlock);
    h.U32(11, ulRecord);
    h.U16(15, c.usOffset);
    h.U8(17, IsPictureType(usType) ? 1 : usType == VUK_FT_PICTURE ? 3 : 2);
    std::vector<std::uint8_t> data;
    if (usTableType == VUK_TABLE_JXB) {
        // The table engine frees the old value by the length the record gives it.
        const std::uint8_t *f = pucRecord + c.usOffset;
        h.U32(7, bWhole ? plat::GetU32(f) : ulLength);
        if (bWhole) {
            h.auc[0] = 96;
            data.assign(pucValue, pucValue + ulLength);
            if (MemoBytesEnciphered()) MemoCipher(data.data(), ulLength, 0);
        } else {
            // Only four bytes go along here: those at offset 4 of the record field, where JXB
            // records hold the value's length.
            data.assign(f + 4, f + 8);
        }
    } else if (IsPictureType(usType)) {
        // The declared size covers prefix and terminator: 1000 bytes of image count as 1017.
        h.U32(7, ulLength + kPrefix + 1);
        data.resize(kPrefix);
        Prefix(data.data(), usType, ulLength);
        if (bWhole) {
            h.auc[0] = 77;
            data.insert(data.end(), pucValue, pucValue + ulLength);
            // The prefix stays plain and the keystream starts at 0 with the first value byte,
            // which is how vqReadBlob deciphers it.
            if (MemoBytesEnciphered()) MemoCipher(data.data() + kPrefix, ulLength, 0);
            data.push_back(0);
        }
    } else {
        h.U32(7, ulLength + 1);
        if (bWhole) {
            h.auc[0] = 77;
            data.assign(pucValue, pucValue + ulLength);
            if (MemoBytesEnciphered()) MemoCipher(data.data(), ulLength, 0);
            // Sent as a terminator of its own: the caller's bytes end here.
            data.push_back(0);
        } else {
            data.assign(kPrefix, 0);
        }
    }
    std::uint8_t r[8] = {};
    if (std::uint32_t e = VukSendHeader(pConnection, "vqInitBlob", h, r, 8, data.data(), std::uint32_t(data.size())))
        return e;
    *pulBlock = plat::GetU32(r + 4);
    return 0;
}

std::uint32_t CTABLE::vqWriteBlob(CCOLUMN &c, std::uint16_t usType, std::uint32_t ulTotal, std::uint32_t ulOffset,
                                  const std::uint8_t *pucPiece, std::uint32_t ulLength)
{
    if (bInMemory) return MemRefuse("vqWriteBlob");
    std::uint32_t ulAt = ulOffset;
    // Offsets are given within the value, but the server counts from the start of what is stored.
    // Offset 1000 of an image becomes 1024 in a CDX table and 1016 in an NTX table; other types
    // have nothing in front, so the offset stays and only the bounds are checked. The sum is taken
    // in 64 bits so that a large offset cannot wrap and pass.
    if (usTableType == VUK_TABLE_CDX) ulAt += IsFoxBlob(usType) ? 8 : 24;
    else if (usTableType == VUK_TABLE_NTX) ulAt += kPrefix;
    else if (std::uint64_t(ulOffset) + ulLength > ulTotal) return JexSetLastError(5082, nullptr);
    const bool bWhole = ulOffset == 0 && ulLength == ulTotal;
    const bool bTxn = InTransaction();
    // On a shared table in a transaction a value must arrive in one call.
    if (bTxn && bShared && !bWhole)
        return JexSetLastError(5063, "Cannot write binary objects in multiple chunks within a transaction.");
    // A new value is started unless the column already describes this one. Outside a transaction,
    // 100000 bytes in pieces of 40000 start a value at offset 0; the calls at 40000 and 80000 then
    // find block, length and type matching and only write their bytes.
    if (bTxn || c.ulMemoBlock == 0 || c.ulValueLength != ulTotal || c.usDataType != usType || bWhole) {
        std::uint32_t ulBlock = 0;
        if (std::uint32_t e = vqInitBlob(c, usType, ulTotal, &ulBlock, pucPiece, bWhole)) return e;
        c.ulMemoBlock = ulBlock;
        c.ulValueLength = ulTotal;
        c.usDataType = usType;
        // The start request already carried all the bytes; a partial first piece goes on to be
        // written below.
        if (bWhole) return 0;
    }
    VUK_HEADER h(55, usServerHandle, 15);
    h.U32(3, c.ulMemoBlock);
    h.U32(7, ulAt);
    h.U32(11, ulLength);
    std::uint8_t r[4] = {};
    if (MemoBytesEnciphered()) {
        // A piece uses the keystream from its offset in the value.
        std::vector<std::uint8_t> piece(pucPiece, pucPiece + ulLength);
        MemoCipher(piece.data(), ulLength, ulOffset);
        return VukSendHeader(pConnection, "vqWriteBlob", h, r, 4, piece.data(), ulLength);
    }
    return VukSendHeader(pConnection, "vqWriteBlob", h, r, 4, pucPiece, ulLength);
}

std::uint32_t CTABLE::vqReadBlob(CCOLUMN &c, std::uint32_t ulOffset, std::uint8_t *pucBuffer, std::uint32_t *pulLength)
{
    if (bInMemory) return MemGetBinary(c, ulOffset, pucBuffer, pulLength);
    // A length of zero is refused before any request is sent. On success *pulLength is lowered to
    // the bytes received.
    if (*pulLength == 0) return JexSetLastError(5005, "Do not specify zero length BLOB reads.");
    const std::uint32_t ulValueOffset = ulOffset;
    // The prefix is skipped for the caller: offset 100 is requested as 116. ulValueOffset keeps
    // the 100, because the keystream is counted from the first value byte.
    if (usTableType != VUK_TABLE_JXB && !IsFoxBlob(c.usFieldType)) ulOffset += kPrefix;
    VUK_HEADER h(56, usServerHandle, 15);
    h.U32(3, c.ulMemoBlock);
    h.U32(7, ulOffset);
    h.U32(11, *pulLength);
    std::uint8_t r[4] = {};
    std::uint32_t ulGot = 0;
    if (std::uint32_t e = VukSendHeader(pConnection, "vqReadBlob", h, r, 4, nullptr, 0, pucBuffer, *pulLength, &ulGot))
        return e;
    // The bytes the server answered (the memo file may end before the length
    // the record claims): the rest of the buffer is no part of the value.
    *pulLength = std::min(ulGot, *pulLength);
    if (MemoBytesDeciphered()) MemoCipher(pucBuffer, *pulLength, ulValueOffset);
    return 0;
}

// Reads from the start of the stored part, and hands the bytes over as they come, with no
// deciphering step.
std::uint32_t CTABLE::vqReadVarChar(std::uint32_t ulBlock, std::uint32_t ulLength, std::uint8_t *pucBuffer)
{
    if (bInMemory) return MemRefuse("vqReadVarChar");
    VUK_HEADER h(60, usServerHandle, 15);
    h.U32(3, ulBlock);
    h.U32(7, 0);
    h.U32(11, ulLength);
    std::uint8_t r[4] = {};
    return VukSendHeader(pConnection, "vqReadVarChar", h, r, 4, nullptr, 0, pucBuffer, ulLength);
}

std::uint32_t CTABLE::vqWriteVarChar(CCOLUMN &c, const std::uint8_t *pucValue, std::uint16_t usLength,
                                     std::uint32_t *pulBlock)
{
    if (bInMemory) return MemRefuse("vqWriteVarChar");
    // Refused in a transaction before anything is sent.
    if (InTransaction()) return JexSetLastError(5063, nullptr);
    VUK_HEADER h(61, usServerHandle, 17);
    h.U32(3, *pulBlock);
    h.U32(9, ulRecord);
    h.U16(13, c.usOffset);
    h.U16(15, c.usLength);
    std::vector<std::uint8_t> data(pucValue, pucValue + usLength);
    if (usTableType == VUK_TABLE_JXB) {
        const std::uint8_t *f = pucRecord + c.usOffset;
        const std::uint32_t L = c.usLength;
        // The last two bytes of a JXB field hold the value's length. Up to L - 2 bytes fit in the
        // field; a longer value keeps L - 6 there and the rest outside. With L = 20 and a stored
        // length of 50, ulOld is 50 - 14 = 36; a length of 18 gives 0.
        const std::uint16_t usStored = plat::GetU16(f + L - 2);
        // A blank field ends in two spaces, which read as a number would be 8224, so it is ruled
        // out first.
        const bool bBlank = f[L - 1] == ' ' && f[L - 2] == ' ';
        const std::uint32_t ulOld = (!bBlank && usStored > L - 2) ? usStored - (L - 6) : 0;
        // The old outside length follows the value as four bytes, lowest first. It is not counted
        // in the length at header offset 7, whereas the terminator of the other table types is.
        for (int i = 0; i < 4; ++i) data.push_back(std::uint8_t(ulOld >> (8 * i)));
        h.U16(7, usLength);
    } else {
        data.push_back(0);
        h.U16(7, std::uint16_t(usLength + 1));
    }
    std::uint8_t r[8] = {};
    if (std::uint32_t e = VukSendHeader(pConnection, "vqWriteVarChar", h, r, 8, data.data(), std::uint32_t(data.size())))
        return e;
    *pulBlock = plat::GetU32(r + 4);
    return 0;
}

std::uint32_t CTABLE::WriteModifiedMemos()
{
    if (bInMemory) return MemWriteModifiedMemos();
    if (!bMemoModified) return 0;
    const bool bJxb = usTableType == VUK_TABLE_JXB;
    // Memos of a JXB record whose first byte has bit 0 set are not sent.
    const bool bDeleted = bJxb && (pucRecord[0] & 0x01);
    for (CCOLUMN *pc : columns) {
        CCOLUMN &c = *pc;
        if (c.usFieldType != VUK_FT_MEMO || !c.ucModified || bDeleted) continue;
        // The block is taken from the record, not from the column, so a repeated flush starts from
        // what the record refers to now.
        const std::uint32_t ulOld = RecordBlock(*this, c);
        c.ulMemoBlock = ulOld;
        if (c.ulValueLength) {
            // Only JXB records store the old length; it becomes the four trailing bytes
            // vqWriteMemo sends.
            const std::uint32_t ulOldLength = bJxb ? plat::GetU32(pucRecord + c.usOffset + 4) : 0;
            if (std::uint32_t e = vqWriteMemo(c, 1, ulOldLength)) return e;
        }
        // A JXB record is updated even when the block is the same, since the length may have
        // changed. An empty value sends no request, but its length 0 is still stored there.
        if (c.ulMemoBlock != ulOld || bJxb) {
            PutRecordBlock(*this, c, c.ulMemoBlock);
            if (bJxb) plat::PutU32(pucRecord + c.usOffset + 4, c.ulValueLength);
        }
    }
    // The values stay modified until the record that refers to them is
    // written (MemosWritten): a flush that fails after this writes them
    // again when it is retried, instead of sending blocks the failure may
    // have given back.
    return 0;
}

// To be called only after the record itself has been written; earlier, a failed flush would lose
// track of the memos it has to send again.
void CTABLE::MemosWritten()
{
    for (CCOLUMN *pc : columns)
        if (pc->usFieldType == VUK_FT_MEMO) pc->ucModified = 0;
    bMemoModified = false;
}

// Stores one piece of a binary value, or a whole one, and makes the record refer to it. Type,
// range and rights are checked before PrepareUpdate, so a refused call sends nothing. To write in
// pieces, call it with the same total and type each time and rising offsets, beginning at 0.
std::uint32_t CTABLE::SetBinary(std::uint16_t usField, std::uint16_t usType, std::uint32_t ulTotal,
                                std::uint32_t ulOffset, const std::uint8_t *p, std::uint32_t n)
{
    if (usField >= usFieldCount) return JexSetLastError(5030, nullptr);
    CCOLUMN &c = *columns[usField];
    const std::uint16_t t = c.usFieldType;
    if (usTableType == VUK_TABLE_JXB) {
        if (!IsPictureType(t)) return JexSetLastError(5066, "Expected binary field type.");
    } else if (!(t == VUK_FT_MEMO || IsPictureType(t) || IsFoxBlob(t))) {
        return JexSetLastError(5066, nullptr);
    }
    // A memo field takes values of another type, apart from the two refused next; a field of any
    // other type takes only its own.
    if (t != VUK_FT_MEMO && usType != t) return JexSetLastError(5066, nullptr);
    if (t == VUK_FT_MEMO && IsFoxBlob(usType))
        return JexSetLastError(5066, "FoxPro BLOBs cannot be stored in a regular memo field.");
    if (bInMemory) return MemSetBinary(usField, usType, ulTotal, ulOffset, p, n);
    if (std::uint64_t(ulOffset) + n > ulTotal) return JexSetLastError(5082, nullptr);
    if (std::uint32_t e = CheckColumnRights(usField)) return e;
    if (std::uint32_t e = PrepareUpdate(true)) return e;
    // The column already describes the value the record refers to while its
    // pieces are written: nothing to read back.
    const bool bKnown = c.ulMemoBlock && c.ulMemoBlock == RecordBlock(*this, c) && c.ulValueLength == ulTotal &&
                        c.usDataType == usType;
    if (!bKnown)
        if (std::uint32_t e = LoadMemo(usField, true)) {
            // 5066 is the type mismatch error: the old value is of another kind, which does not
            // matter as it is being replaced. The recorded error is cleared so that it does not
            // outlive a successful call.
            if (e != 5066) return e;
            JexClearLastError();
        }
    // A memo text still pending in this column must not be sent by WriteModifiedMemos afterwards,
    // or it would replace the BLOB.
    c.ucModified = 0;
    if (ulTotal > 0) {
        if (std::uint32_t e = vqWriteBlob(c, usType, ulTotal, ulOffset, p, n)) return e;
    } else {
        // A total of zero empties the field instead of storing a value, which a JXB column that
        // forbids null refuses.
        if (usTableType == VUK_TABLE_JXB && c.ucNotNull) return c.ReportConstraintViolation(5147);
        c.ForgetValue();
        return SetEmpty(usField, true);
    }
    c.ulValueLength = ulTotal;
    c.usDataType = usType;
    // The record is changed only after the server took the piece. With block, length and type now
    // equal in column and record, the next piece finds bKnown true and skips LoadMemo.
    PutRecordBlock(*this, c, c.ulMemoBlock);
    if (usTableType == VUK_TABLE_JXB) plat::PutU32(pucRecord + c.usOffset + 4, ulTotal);
    return 0;
}
