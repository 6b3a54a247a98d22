// Keeping content orders current and verifying them.
//
// A content order's key is a word cut to the order's key length and padded
// with its pad character; for JXB tables the key bytes (and the pad) are
// translated through the table's character map. With each key goes the
// record and a 16-bit occurrence count (how often the word occurs in the
// field, at most 65,535).
//
// The maintenance works on two sorted word lists, one merge-like pass over
// each, so unchanged words cost no index access. It reaches the order
// through FTS_ORDER_KEYS: FTS_TREE_KEYS works on a compact tree directly
// (builds, tests, benchmarks); FTS_INDEX_KEYS (fts_index.h) on a tag of an
// open index file through the index engine's key-maintenance frame.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "index/compact_tree.h"
#include "index/fts_query.h"
#include "runtime/errors.h"

// Longest word a content order can hold.
inline constexpr std::uint32_t FTS_MAX_KEY = 4082;

class FTS_ORDER_KEYS : public FTS_KEY_SOURCE {
public:
    virtual INTERNAL_ERROR InsertKey(const std::uint8_t *pucKey, std::uint32_t ulRecord, std::uint16_t usCount) = 0;
    virtual INTERNAL_ERROR DeleteKey(const std::uint8_t *pucKey, std::uint32_t ulRecord) = 0;
    // The stored count of an existing (key, record); 7017 when it is not there.
    virtual INTERNAL_ERROR SetCount(const std::uint8_t *pucKey, std::uint32_t ulRecord, std::uint16_t usCount) = 0;
    // The first entry not below (key, record): whether its key is the key,
    // its record and its count.
    virtual INTERNAL_ERROR FindKey(const std::uint8_t *pucKey, std::uint32_t ulRecord, bool *pbKey,
                                   std::uint32_t *pulRecord, std::uint16_t *pusCount) = 0;
};

// The key of a word for an order (cut, padded, translated).
std::vector<std::uint8_t> FtsWordKey(const FTS_ORDER_KEYS &k, std::string_view word);
// The word of a key (translated back, trailing pads removed).
std::string FtsKeyWord(const FTS_ORDER_KEYS &k, const std::uint8_t *pucKey);

// Changes the keys of one record from its old words to its new words.
// Variable-length fields delete every old key and insert every new one.
INTERNAL_ERROR FtsUpdateWordKeys(FTS_ORDER_KEYS &k, const FTS_DESCRIPTOR &d, std::uint32_t ulRecord,
                                 const FTS_WORDLIST &stOld, const FTS_WORDLIST &stNew, bool bVarLength);

// The text of one record's field for verification: *pbSkip for records
// that have no keys (deleted JXB records).
using FTS_READ_TEXT = std::function<INTERNAL_ERROR(std::uint32_t ulRecord, bool *pbSkip, FTS_WORDLIST *pst)>;

// Verifies an order against the texts of records 1..ulRecordCount. A
// damaged order gives FTS_ERR_CORRUPT with the first finding in *pstrReport:
// "rec, word" (missing key), "rec, found rec, word" (key of another record),
// "rec, run, stored, word" (count), "dup: rec, word", "deleted: rec, word",
// "miss: rec, word" (key of a word the record does not hold).
INTERNAL_ERROR FtsVerifyOrder(FTS_ORDER_KEYS &k, const FTS_DESCRIPTOR &d, std::uint32_t ulRecordCount,
                              const FTS_READ_TEXT &fnRead, std::string *pstrReport);

// SetRecords over a compact tree: from the search position along the leaf
// chain, each leaf's entries expanded one key at a time into one buffer
// (the leaf is not decoded whole), its links and entries checked as a
// leaf decode and a step check them.
INTERNAL_ERROR FtsTreeSetRecords(CIDX_ORDER *pstOrder, const std::uint8_t *pucKey, std::uint32_t ulLength,
                                 FTS_RECORD_SET *pstOut);

// SetRecordsWhere over a compact tree, the same walk from the first key.
INTERNAL_ERROR FtsTreeSetRecordsWhere(CIDX_ORDER *pstOrder, const FTS_KEY_SOURCE::KEY_TEST &fn, FTS_RECORD_SET *pstOut);

// A content order held as a compact tree; the caller owns the tree and
// writes its header after changes.
class FTS_TREE_KEYS final : public FTS_ORDER_KEYS {
public:
    explicit FTS_TREE_KEYS(CIDX_ORDER *pstOrder) : o_(pstOrder) {}
    std::uint32_t KeyLength() const override { return o_->ulKeyLength; }
    std::uint8_t Pad() const override { return o_->ucPad; }
    int Compare(const std::uint8_t *a, const std::uint8_t *b, std::uint32_t n) const override
    {
        return CidxCompare(*o_, a, b, n);
    }
    INTERNAL_ERROR Scan(const std::uint8_t *pucFrom, std::uint32_t ulFromLength, const VISIT &fn) override;
    INTERNAL_ERROR SetRecords(const std::uint8_t *pucKey, std::uint32_t ulLength, FTS_RECORD_SET *pstOut) override
    {
        return FtsTreeSetRecords(o_, pucKey, ulLength, pstOut);
    }
    INTERNAL_ERROR SetRecordsWhere(const KEY_TEST &fn, FTS_RECORD_SET *pstOut) override
    {
        return FtsTreeSetRecordsWhere(o_, fn, pstOut);
    }
    INTERNAL_ERROR InsertKey(const std::uint8_t *pucKey, std::uint32_t ulRecord, std::uint16_t usCount) override;
    INTERNAL_ERROR DeleteKey(const std::uint8_t *pucKey, std::uint32_t ulRecord) override;
    INTERNAL_ERROR SetCount(const std::uint8_t *pucKey, std::uint32_t ulRecord, std::uint16_t usCount) override;
    INTERNAL_ERROR FindKey(const std::uint8_t *pucKey, std::uint32_t ulRecord, bool *pbKey, std::uint32_t *pulRecord,
                           std::uint16_t *pusCount) override;

private:
    CIDX_ORDER *o_;
};
