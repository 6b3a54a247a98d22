// Index keys inside a transaction: the key visibility lists, the index
// operations that commit, rollback and recovery apply, and the reader rule
// for a record read through an order.
//
// Rule of the files: a key the transaction inserts goes into the index at
// once (its undo entry is in the log first); a key it deletes stays in the
// index until commit. While the transaction is open each order keeps, per
// record it touched, the key the owner inserted (new key) and the committed
// key whose deletion waits (old key). A reader positioned on a key of such
// a record sees it only under the key of its own view: the owner under its
// new key, every other connection under the committed key.
//
// Every apply step looks first: an insertion adds nothing when the order
// already holds the key for the record, a deletion of an absent key does
// nothing, so that an interrupted recovery can run again with the same result.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/errors.h"

// One key entry: which order of which connection, and for which record.
struct TXN_KEY_REF {
    std::uint32_t ulConnection = 0;
    std::uint32_t ulEntry = 0;     // gpstIndexTable entry
    std::uint32_t ulRecord = 0;
    std::uint16_t usHandle = 0;
    std::int16_t sSlot = 0;
    std::int16_t sTag = -1;        // -1 single-order file
    std::uint8_t ucPad = ' ';
    std::uint8_t ucBinary = 0;
};

inline constexpr std::uint16_t TXN_DETAIL_KEY = 21;

// Detail of subtypes 2 and 3: 1 u32 connection, 5 u32 index entry, 9 u32
// record, 13 u16 handle, 15 i16 slot, 17 i16 tag, 19 u8 pad, 20 u8 binary.
std::vector<std::uint8_t> TxnEncodeKeyDetail(const TXN_KEY_REF &stRef, std::uint8_t ucSubtype);
// False when the detail is not 21 bytes.
bool TxnDecodeKeyDetail(const std::vector<std::uint8_t> &aucDetail, TXN_KEY_REF *pstRef);

// What a key entry needs to know about the order of (connection, handle,
// slot, tag): the entry, the key length, the binary flag, the file, its kind,
// the table and whether the file is exempt from transactions' close rule.
struct TXN_KEY_ORDER {
    std::uint32_t ulKeyLength = 0;
    std::uint8_t ucKind = 0;
    std::uint8_t ucAnsi = 0;
    bool bExempt = false;
    std::string strIndex;
};
INTERNAL_ERROR TxnKeyResolve(TXN_KEY_REF *pstRef, TXN_KEY_ORDER *pstOrder);

// On the connection's open order. Insert adds the key unless the order
// holds it for the record (*pbAdded false also when a unique order refused it).
INTERNAL_ERROR TxnKeyInsert(const TXN_KEY_REF &stRef, const std::uint8_t *pucKey, bool *pbAdded);
INTERNAL_ERROR TxnKeyDelete(const TXN_KEY_REF &stRef, const std::uint8_t *pucKey);

// ---- visibility lists (each takes gcsTps) -----------------------------------------------

// The owner inserted the key: it becomes the record's new key in the order.
void TxnKeyNoteInsert(const TXN_KEY_REF &stRef, const std::uint8_t *pucKey, std::uint32_t ulLength);
// The owner deleted the key: the first deleted key stays the committed one;
// the new key goes.
void TxnKeyNoteDelete(const TXN_KEY_REF &stRef, const std::uint8_t *pucKey, std::uint32_t ulLength);
// The owner inserted again a key whose deletion waits: the deletion still
// runs at commit, and the insertion after it.
void TxnKeyNoteLateInsert(const TXN_KEY_REF &stRef, const std::uint8_t *pucKey, std::uint32_t ulLength);
// Whether a deletion of the key waits for the commit.
bool TxnKeyPendingDelete(const TXN_KEY_REF &stRef, const std::uint8_t *pucKey, std::uint32_t ulLength);
// Whether the connection's order holds the key for the record.
INTERNAL_ERROR TxnKeyHas(const TXN_KEY_REF &stRef, const std::uint8_t *pucKey, bool *pbPresent);
// A node added or changed since a snapshot is put back (a failed logging call).
struct TXN_KEY_SNAPSHOT {
    bool bHad = false;
    std::vector<std::uint8_t> aucOld, aucNew;
    std::vector<std::vector<std::uint8_t>> aPending;
    bool bHasOld = false, bHasNew = false;
};
TXN_KEY_SNAPSHOT TxnKeySnapshot(const TXN_KEY_REF &stRef);
void TxnKeyRestore(const TXN_KEY_REF &stRef, const TXN_KEY_SNAPSHOT &stSnap);
// Every node of the connection goes.
void TxnKeyRelease(std::uint32_t ulConnection);
// The connection's nodes of one index entry go (the file was closed).
void TxnKeyForgetEntry(std::uint32_t ulConnection, std::uint32_t ulEntry);
// Whether the entry's orders hold nodes of any connection.
bool TxnKeyEntryHasNodes(std::uint32_t ulEntry);

// Reader rule, called under gcsTps for a record marked by ulOwner's
// transaction, read by ulReader through (handle): 0 when no order decides
// (the record rule does), 1 visible, 2 not visible.
int TxnKeyRule(std::uint32_t ulReader, std::uint16_t usHandle, std::uint32_t ulRecord, std::uint32_t ulOwner);

// ---- recovery: index files held alone while one log is finished -------------------------

// Opens (without sharing) or reuses the entry of a file recovery holds.
INTERNAL_ERROR TxnRecoveryOpenIndex(std::uint32_t ulConnection, const std::string &strPath, std::uint8_t ucKind,
                                    std::uint32_t *pulEntry);
// Applies one key entry to a file recovery holds (insert unless present, delete when present).
INTERNAL_ERROR TxnRecoveryKey(std::uint32_t ulConnection, std::uint32_t ulEntry, const TXN_KEY_REF &stRef,
                              std::uint8_t ucAnsi, const std::uint8_t *pucKey, std::uint32_t ulLength, bool bInsert);
void TxnRecoveryCloseIndex(std::uint32_t ulEntry, bool bFlush);
