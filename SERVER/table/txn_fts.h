// Content orders inside a transaction: the full-text change of a committed
// record, logged before any of it reaches an order.
//
// A commit works out, for every record image it is about to write, which
// word keys each maintained content order of the work area loses, gains or
// recounts (text columns from the two images, memo columns from the texts
// their references name: a transaction writes memo values to new blocks, so
// both texts are whole until the commit releases the old one). Each order's
// change is one entry with the key operations themselves (redo), beside one
// with the operations from the new text back to the old (undo of a failed
// commit). Recovery has no work areas and no memo reader, so an entry holds
// everything it needs but the index file.
//
// Every operation looks first: a deletion removes a key only when the order
// holds it for the record, an insertion adds one only when it does not, a
// count is rewritten only when it differs; so applying an entry twice, or
// the undo of a change never applied, leaves the order as once.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/errors.h"

inline constexpr std::uint16_t TXN_DETAIL_FULL_TEXT = 25;

// One key operation: 1 delete, 2 insert with the count, 3 set the count.
struct TXN_FTS_OP {
    std::uint8_t ucOp = 0;
    std::uint16_t usCount = 0;
    std::vector<std::uint8_t> aucKey;
};
inline constexpr std::uint8_t TXN_FTS_DELETE = 1;
inline constexpr std::uint8_t TXN_FTS_INSERT = 2;
inline constexpr std::uint8_t TXN_FTS_COUNT = 3;

// The change of one record in one content order.
struct TXN_FTS_CHANGE {
    std::uint32_t ulRecord = 0;
    std::uint16_t usHandle = 0;
    std::uint16_t usField = 0;        // column number
    std::int16_t sSlot = -1;
    std::int16_t sTag = -1;           // -1 the single order of a compact IDX
    std::uint32_t ulEntry = 0;        // the index entry while the server runs
    std::uint32_t ulKeyLength = 0;
    std::uint8_t ucIndexType = 0;
    std::uint8_t ucAnsi = 0;
    std::string strIndex;
    std::vector<TXN_FTS_OP> aRedo, aUndo;
};

// The changes of every maintained content order of the connection's work
// area when record ulRecord goes from one image to the other (images
// without marks; a deleted JXB image holds no words). Orders the change
// leaves alone give nothing.
INTERNAL_ERROR TxnFtsChanges(std::uint32_t ulConnection, std::uint16_t usHandle, std::uint32_t ulRecord,
                             const std::uint8_t *pucOldImage, const std::uint8_t *pucNewImage,
                             std::vector<TXN_FTS_CHANGE> *paChanges);

// Whether the work area has a maintained content order (or one whose
// options cannot be read, which TxnFtsChanges then reports).
bool TxnFtsAny(std::uint32_t ulConnection, std::uint16_t usHandle);

// Detail (25 bytes): 0 subtype, 1 u32 record, 5 u16 handle, 7 u16 field,
// 9 i16 slot, 11 i16 tag, 13 u32 index entry, 17 u32 operations, 21 u32 key
// length. Data: per operation u8 kind, u16 count, the key.
std::vector<std::uint8_t> TxnFtsEncodeDetail(const TXN_FTS_CHANGE &stChange, std::uint32_t ulOperations);
std::vector<std::uint8_t> TxnFtsEncodeOps(const std::vector<TXN_FTS_OP> &aOps);
// False when the detail or the data do not add up (a torn or foreign entry).
bool TxnFtsDecode(const std::vector<std::uint8_t> &aucDetail, const std::vector<std::uint8_t> &aucData,
                  TXN_FTS_CHANGE *pstChange, std::vector<TXN_FTS_OP> *paOps);

// Applies operations through the connection's work area (its order at the
// change's slot and tag, under the index engine's locks).
INTERNAL_ERROR TxnFtsApply(std::uint32_t ulConnection, const TXN_FTS_CHANGE &stChange, const std::vector<TXN_FTS_OP> &aOps);
// Applies operations to an index file recovery holds alone.
INTERNAL_ERROR TxnFtsRecoveryApply(std::uint32_t ulConnection, std::uint32_t ulEntry, const TXN_FTS_CHANGE &stChange,
                                   bool bMapped, const std::vector<TXN_FTS_OP> &aOps);
