// Content orders of open index files and the texts of open tables: the
// descriptor of an order (from its stored options block), the field text
// of a record, the expression engine's CONTAINS, the verification of
// every content order of a work area (set command 47), and the keys of an
// order as the maintenance and query code reach them.
//
// Keys change only through the index engine's key-maintenance frame
// (IndexInsertKey / IndexDeleteKey: index lock, header re-read, counters);
// a count is rewritten as a delete and an insert of the same key with the
// new count. Reads walk the order's tree over the entry's file under a
// read lock of the order.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "index/fts_maint.h"
#include "runtime/errors.h"

struct OPEN_TABLE;

// One content order of a work area.
struct FTS_ORDER_REF {
    std::int16_t sSlot = -1;
    std::int16_t sTag = -1;     // -1: the single order of a compact IDX
    std::uint32_t ulEntry = 0;
    FTS_DESCRIPTOR stDescriptor;
};

// Every content order of the work area, in slot and tag order, each with
// its descriptor (read from the file; unknown version 7100, damaged block
// 7017, both logged with the file name).
INTERNAL_ERROR FtsWorkAreaOrders(std::uint32_t ulConnection, std::uint32_t ulWorkArea,
                                 std::vector<FTS_ORDER_REF> *pvOrders);

// FtsWorkAreaOrders for a search of record after record: the orders this
// thread last read for the work area, while no file was opened, closed or
// written through its handle and no tag or table changed; read again otherwise.
INTERNAL_ERROR FtsWorkAreaOrdersKept(std::uint32_t ulConnection, std::uint32_t ulWorkArea,
                                     std::shared_ptr<const std::vector<FTS_ORDER_REF>> *ppOrders);

// The text of a field of a record image (character fields as stored, memo
// texts from the memo file; binary and image memos, and DBF values that
// begin with a binary header, without that header; varchar fields with
// their part in the memo file).
// Other kinds: 9123. An enciphered record: 7068.
INTERNAL_ERROR FtsReadFieldText(std::uint32_t ulConnection, std::uint32_t ulWorkArea, std::uint32_t ulRecord,
                                std::int32_t lField, const std::uint8_t *pucImage, FTS_WORDLIST *pst);

// CONTAINS(column or *, condition) on a record image of a work area.
// bStar: every content order; otherwise the column at usRecordOffset, with
// its value given (pucValue) for columns that are not memos. A column
// without a content order is searched with the connection's settings.
INTERNAL_ERROR FtsContains(std::uint32_t ulConnection, std::uint32_t ulWorkArea, const std::uint8_t *pucImage,
                           std::uint32_t ulRecord, bool bStar, std::uint16_t usRecordOffset, const std::uint8_t *pucValue,
                           std::uint32_t ulValueLength, const char *pszCondition, bool *pbResult);

// Keeps the maintained content orders of the work area current when a
// record image replaces the stored one (outside transactions; a deleted
// JXB image counts as empty): character and varchar fields, and memo fields
// whose reference the image changes (block 0: an empty text). A memo value
// rewritten under the same reference is left to the memo write, which sees
// the old text before it is overwritten.
INTERNAL_ERROR FtsUpdateRecord(std::uint32_t ulConnection, std::uint32_t ulWorkArea, std::uint32_t ulRecord,
                               const std::uint8_t *pucOldImage, const std::uint8_t *pucNewImage);

// Before a memo write replaces a value: the maintained content orders on
// the memo field at usFieldOffset move the record's keys from the stored
// text to the text being written.
INTERNAL_ERROR FtsUpdateMemo(std::uint32_t ulConnection, std::uint32_t ulWorkArea, std::uint32_t ulRecord,
                             std::uint32_t ulFieldOffset, const std::uint8_t *pucText, std::uint32_t ulLength);

// A write that changes a field of the stored record in place (a varchar
// value, whose reference the write stores): the words of the field's
// maintained content orders before it, then the move of the record's keys
// to what the stored record holds after it.
struct FTS_FIELD_CHANGE {
    std::uint32_t ulRecord = 0;
    std::int32_t lField = -1;
    bool bVarchar = false;
    std::vector<FTS_ORDER_REF> vOrders;
    std::vector<FTS_WORDLIST> vOld;   // one per order; none: no keys before
};
INTERNAL_ERROR FtsFieldBefore(std::uint32_t ulConnection, std::uint32_t ulWorkArea, std::uint32_t ulRecord,
                              std::uint32_t ulFieldOffset, bool bVarchar, FTS_FIELD_CHANGE *pst);
INTERNAL_ERROR FtsFieldAfter(std::uint32_t ulConnection, std::uint32_t ulWorkArea, const FTS_FIELD_CHANGE &st);

// A memo value written in pieces: the write that reserves it has taken the
// record's old words out of the orders (FtsUpdateMemo with no text) and
// notes the value here, with the offset its pieces start at (FtsPiecesBegun);
// each piece written is reported (FtsPieceWritten, with the end of the
// value as the piece requests measure it). Once the pieces cover the value
// and the record still refers to it, its words go into the orders. Notes
// belong to the connection; unfinished ones are dropped, oldest first.
void FtsPiecesBegun(std::uint32_t ulConnection, std::uint32_t ulWorkArea, std::uint32_t ulRecord,
                    std::uint32_t ulFieldOffset, std::uint32_t ulBlock, std::uint64_t ullStart);
INTERNAL_ERROR FtsPieceWritten(std::uint32_t ulConnection, std::uint32_t ulWorkArea, std::uint32_t ulBlock,
                               std::uint64_t ullOffset, std::uint32_t ulLength, std::uint64_t ullExtent);

// Request 101's work: the entries of a word in the content order at (slot,
// tag), their stored counts summed, for one record or all (0); exact word
// or prefix. An order that is not a content order: 9123.
INTERNAL_ERROR FtsWordScoreOfOrder(std::uint32_t ulConnection, std::uint32_t ulWorkArea, std::int16_t sSlot,
                                   std::int16_t sTag, std::uint32_t ulRecord, const std::uint8_t *pucWord,
                                   std::uint32_t ulLength, bool bExact, std::uint32_t *pulScore);

// Verifies every content order of the work area against its table: the
// first damage found is logged as 7017 with its report and returned.
INTERNAL_ERROR FtsVerifyIndex(std::uint32_t ulConnection, std::uint32_t ulWorkArea);

// The keys of one content order of an open index file.
class FTS_INDEX_KEYS final : public FTS_ORDER_KEYS {
public:
    FTS_INDEX_KEYS(std::uint32_t ulConnection, std::uint32_t ulWorkArea, const FTS_ORDER_REF &stRef);
    ~FTS_INDEX_KEYS() override;
    // 9007 when the order is gone, the page errors of its file.
    INTERNAL_ERROR Open();
    std::uint32_t KeyLength() const override { return stTree_.ulKeyLength; }
    std::uint8_t Pad() const override { return stTree_.ucPad; }
    int Compare(const std::uint8_t *a, const std::uint8_t *b, std::uint32_t n) const override
    {
        return CidxCompare(stTree_, a, b, n);
    }
    INTERNAL_ERROR Scan(const std::uint8_t *pucFrom, std::uint32_t ulFromLength, const VISIT &fn) override;
    INTERNAL_ERROR SetRecords(const std::uint8_t *pucKey, std::uint32_t ulLength, FTS_RECORD_SET *pstOut) override;
    INTERNAL_ERROR SetRecordsWhere(const KEY_TEST &fn, FTS_RECORD_SET *pstOut) override;
    INTERNAL_ERROR InsertKey(const std::uint8_t *pucKey, std::uint32_t ulRecord, std::uint16_t usCount) override;
    INTERNAL_ERROR DeleteKey(const std::uint8_t *pucKey, std::uint32_t ulRecord) override;
    INTERNAL_ERROR SetCount(const std::uint8_t *pucKey, std::uint32_t ulRecord, std::uint16_t usCount) override;
    INTERNAL_ERROR FindKey(const std::uint8_t *pucKey, std::uint32_t ulRecord, bool *pbKey, std::uint32_t *pulRecord,
                           std::uint16_t *pusCount) override;

private:
    INTERNAL_ERROR Refresh();
    // fn over the order's tree under a read lock, the header re-read.
    template <typename FN> INTERNAL_ERROR Locked(const FN &fn);
    std::uint32_t ulConnection_;
    std::uint32_t ulWorkArea_;
    FTS_ORDER_REF stRef_;
    CIDX_STORE *pStore_ = nullptr;
    CIDX_ORDER stTree_;
};
