// The checksum of the current record, from the server or computed here
// over the record image and its memo and binary values, and the fields
// that identify a row of a JXB table.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>
#include <zlib.h>

#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "client/vuk_order.h"
#include "client/vuk_table.h"
#include "client/vuk_task.h"

namespace {

// The bytes of a binary value one read of the checksum asks for.
constexpr std::uint32_t kCrcPiece = 32767;

bool IsBinaryKind(std::uint16_t t)
{
    return t == VUK_FT_BINARY || t == VUK_FT_IMAGE || t == VUK_FT_GENERAL || t == VUK_FT_PICTURE;
}

// The order object behind the table's current order, or null.
CINDEX_ORDER *CurrentOrderObject(const CTABLE &t)
{
    if (!t.pCurrentOrder) return nullptr;
    for (CINDEX_ORDER *o : t.indexOrders)
        if (o->stWire.usIndexHandle == t.pCurrentOrder->usIndexHandle && o->stWire.usTag == t.pCurrentOrder->usTag)
            return o;
    return nullptr;
}

// The key columns of an order, each followed by ';'.
std::uint32_t AddKeyColumns(const CINDEX_ORDER &o, std::string *pText)
{
    for (std::uint16_t s = 0; s < o.GetSegmentCount(); ++s) {
        char ac[129] = {};
        std::uint16_t us = sizeof ac;
        if (std::uint32_t e = o.GetSegmentFieldName(s, ac, &us)) return e;
        *pText += std::string(ac, std::min<std::size_t>(std::strlen(ac), 128)) + ";";
    }
    return 0;
}

} // namespace

std::uint32_t CTABLE::GetRecordCRC(std::uint32_t *pulCrc, std::uint16_t usOption)
{
    if (bRecordModified || bMemoModified)
        return JexSetLastError(5042, "Can't get CRC after record has been modified.");
    // Memo values the engine would have to fetch one by one are checksummed
    // where they are kept.
    if (!(usOption & 1) && pConnection && pConnection->usServerKind != 1 && bHasMemo) return vqGetRecordCRC(pulCrc);
    return ComputeRecordCRC(pulCrc);
}

std::uint32_t CTABLE::ComputeRecordCRC(std::uint32_t *pulCrc)
{
    const std::uint32_t ulSkip = 1u + (usTableType == VUK_TABLE_JXB ? usJxbRecordHeader : 0u);
    uLong crc = crc32(0L, Z_NULL, 0);
    if (ulRecordLength > ulSkip) crc = crc32(crc, pucRecord + ulSkip, uInt(ulRecordLength - ulSkip));
    for (std::uint16_t i = 0; i < usFieldCount; ++i) {
        CCOLUMN &c = *columns[i];
        if (c.usFieldType == VUK_FT_MEMO) {
            if (std::uint32_t e = LoadMemo(i, false)) return e;
            if (c.ulValueLength && c.pucValue) crc = crc32(crc, c.pucValue, uInt(c.ulValueLength));
            continue;
        }
        if (!IsBinaryKind(c.usFieldType)) continue;
        // A binary value is not kept in the column (only its length, or the
        // marker of a DBF value): its bytes are read as a binary read takes
        // them, piece by piece, so a length the record claims never sizes a
        // buffer of its own.
        std::uint32_t ulTotal = 0;
        if (std::uint32_t e = GetMemoLength(i, &ulTotal)) return e;
        if (ulTotal == 0) continue;
        if (bInMemory) {
            if (c.pucValue && c.ulValueLength) crc = crc32(crc, c.pucValue, uInt(c.ulValueLength));
            continue;
        }
        std::vector<std::uint8_t> piece;
        try {
            piece.resize(std::min(ulTotal, kCrcPiece));
        } catch (const std::bad_alloc &) {
            return JexSetInternalError(5001, __FILE__, __LINE__);
        }
        for (std::uint32_t ulAt = 0; ulAt < ulTotal;) {
            std::uint32_t n = std::min(ulTotal - ulAt, kCrcPiece);
            if (std::uint32_t e = vqReadBlob(c, ulAt, piece.data(), &n)) return e;
            // The memo file ends before the length the record claims.
            if (n == 0) return JexSetInternalError(5082, __FILE__, __LINE__);
            crc = crc32(crc, piece.data(), uInt(n));
            ulAt += n;
        }
    }
    *pulCrc = std::uint32_t(crc);
    return 0;
}

std::uint32_t CTABLE::GetKeyColumn(char *pucBuffer, std::uint16_t *pusLength)
{
    if (usTableType != VUK_TABLE_JXB) return JexSetLastError(5041, nullptr);
    std::string text;
    std::uint32_t e = 0;
    if (CINDEX_ORDER *o = CurrentOrderObject(*this)) e = AddKeyColumns(*o, &text);
    if (!e && text.empty()) {
        std::vector<CINDEX_ORDER *> byName(indexOrders.begin(), indexOrders.end());
        std::stable_sort(byName.begin(), byName.end(),
                         [](CINDEX_ORDER *a, CINDEX_ORDER *b) { return std::strcmp(a->GetName(), b->GetName()) < 0; });
        for (CINDEX_ORDER *o : byName) {
            if (!(o->ulFlags & VUK_ORDER_UNIQUE) || (o->ulFlags & VUK_ORDER_CUSTOM) || (o->ulFlags & VUK_ORDER_COMPOSED2))
                continue;
            if ((e = AddKeyColumns(*o, &text)) != 0) break;
        }
    }
    if (!e && text.empty())
        for (const CCOLUMN *c : columns)
            if (c->usFieldType == VUK_FT_AUTOINC) {
                text = std::string(c->GetName()) + ";";
                break;
            }
    if (text.empty()) {
        *pusLength = 0;
        return e ? 0 : JexSetLastError(5041, nullptr);
    }
    // A failure while gathering ends it; what was gathered is still the answer.
    CTASK *pTask = VukGetTaskObject();
    if (!pTask) return JexSetLastError(5001, nullptr);
    return pTask->CopyOut(pucBuffer, pusLength, text.data(), std::uint32_t(text.size()));
}
