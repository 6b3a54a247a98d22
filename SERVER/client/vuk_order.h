// The index order object: one order (a tag of a compound file, or the one
// order of an NTX or compact IDX file). It keeps the key expression, the
// condition and the key geometry, builds keys of records on this side,
// turns callers' values into key bytes, keeps the top and bottom scopes
// (the table engine is never told of them) and positions the table through
// them: seeks, skips, key numbers and counts, relative positions.
#pragma once
#include <cstdint>
#include <vector>

#include "client/vuk_index_create.h"
#include "client/vuk_object.h"
#include "client/vuk_table.h"

class CINDEX_FILE;
struct EXP_CODE;

// Frees compiled code and forgets it (null is ignored).
void VukFreeExpressionCode(EXP_CODE *&pCode);

// Order flags.
inline constexpr std::uint32_t VUK_ORDER_UNIQUE = 0x01;
inline constexpr std::uint32_t VUK_ORDER_COMPACT = 0x02;
inline constexpr std::uint32_t VUK_ORDER_CUSTOM = 0x04;
inline constexpr std::uint32_t VUK_ORDER_DESCENDING = 0x08;
inline constexpr std::uint32_t VUK_ORDER_USER_DEFINED = 0x10;
inline constexpr std::uint32_t VUK_ORDER_CONTENT = 0x20;
inline constexpr std::uint32_t VUK_ORDER_COMPOSED = 0x8000;    // key-composition bits of the second byte
inline constexpr std::uint32_t VUK_ORDER_COMPOSED2 = 0x4000;

// Kinds of the values callers give for seeks and scopes.
inline constexpr std::uint16_t VUK_KEY_RAW = 1;
inline constexpr std::uint16_t VUK_KEY_TEXT = 2;
inline constexpr std::uint16_t VUK_KEY_DOUBLE = 4;

// API key types.
inline constexpr std::uint16_t VUK_KEYTYPE_LOGICAL = 1;
inline constexpr std::uint16_t VUK_KEYTYPE_NUMERIC = 2;
inline constexpr std::uint16_t VUK_KEYTYPE_DATE = 3;
inline constexpr std::uint16_t VUK_KEYTYPE_STRING = 4;
inline constexpr std::uint16_t VUK_KEYTYPE_RAW = 16;

// Seek options.
inline constexpr std::uint16_t VUK_SEEK_SOFT = 1;
inline constexpr std::uint16_t VUK_SEEK_HARD = 2;
inline constexpr std::uint16_t VUK_SEEK_AFTER = 4;

class CINDEX_ORDER : public CBASE_OBJECT {
public:
    // From an NTX header (1024 bytes); the name is the file's base name.
    CINDEX_ORDER(CINDEX_FILE *pFile, const std::uint8_t *pucNtxHeader, std::uint32_t ulLength);
    // From a CDX, IDX or JXK tag header (usTag 0xFFFF for a compact IDX).
    CINDEX_ORDER(CINDEX_FILE *pFile, std::uint16_t usTag, const char *pszName, const std::uint8_t *pucHeader,
                 std::uint32_t ulLength);
    ~CINDEX_ORDER() override;

    std::uint16_t GetType() const override { return VUK_TYPE_INDEX_ORDER; }
    const char *GetName() const override { return szName; }
    std::uint32_t GetSortKey() const override { return ulTagNumber; }
    CCONNECTION *CheckConnection() override;
    CBASE_OBJECT *CheckTable() override;

    // ---- what the order is
    std::uint32_t GetKeyType(std::uint16_t *pusType) const;
    const char *GetExpression() const { return acExpressions; }
    const char *GetCondition() const { return acExpressions + usConditionAt; }
    // Replace the texts (the compiled code stays; the limits are those of
    // the file's kind).
    std::uint32_t SetExpression(const char *pszExpression);
    std::uint32_t SetCondition(const char *pszCondition);
    bool IsDescending() const { return (ulFlags & VUK_ORDER_DESCENDING) != 0; }
    bool IsCompound() const;
    std::uint16_t KeyLength() const { return usKeyLength; }

    // ---- keys
    std::uint32_t BuildKey(const std::uint8_t *pucRecord, std::uint8_t *pucKey);
    std::uint32_t BuildCurrentKey();
    std::uint32_t PassesCondition(bool *pbPasses);
    std::uint32_t IsRecordInOrder(bool *pbIn);
    std::uint32_t ExtractKey(std::uint8_t *pucBuffer, std::uint16_t *pusLength);
    // Before a record changes: whether it has a key in the order, and that
    // key in the saved key buffer.
    std::uint32_t SaveKeyBeforeChange();
    // The key entry a record write needs: 0 none, 2 add, 3 delete, 4 replace.
    std::uint32_t KeyChangeKind(bool bPasses, bool bAppended, std::uint8_t *pucKind);
    // A caller's value as key bytes (seeks, lookups, scopes).
    std::uint32_t ConvertKey(const void *pvValue, std::uint16_t usLength, std::uint16_t usKind,
                             std::vector<std::uint8_t> *pKey) const;
    // Successor and predecessor of a key (in place).
    void NextKey(std::vector<std::uint8_t> &key) const;
    void PreviousKey(std::vector<std::uint8_t> &key) const;

    // ---- positioning
    std::uint32_t GotoTop();
    std::uint32_t GotoBottom();
    std::uint32_t Skip(std::int32_t lCount);
    std::uint32_t Seek(const void *pvValue, std::uint16_t usLength, std::uint16_t usKind, std::uint16_t usOptions);
    std::uint32_t SeekLast(const void *pvValue, std::uint16_t usLength, std::uint16_t usKind);
    std::uint32_t LookupKey(const void *pvValue, std::uint16_t usLength, std::uint16_t usKind, bool *pbFound);
    bool IsFound() const;

    // ---- scopes (1 top, 2 bottom)
    std::uint32_t SetScope(std::uint16_t usWhich, const void *pvValue, std::uint16_t usLength, std::uint16_t usKind);
    std::uint32_t ClearScope(std::uint16_t usWhich);
    std::uint32_t GetScope(std::uint16_t usWhich, std::uint8_t *pucBuffer, std::uint16_t *pusLength) const;
    // <0, 0, >0: the key before, inside or after the scope's bytes.
    int CompareWithScope(const std::uint8_t *pucKey, std::uint16_t usWhich) const;
    // Two keys over n bytes as the order sorts them.
    int CompareKeys(const std::uint8_t *a, const std::uint8_t *b, std::size_t n) const;

    // ---- keys of custom orders, added and deleted one record at a time
    std::uint32_t AddCustomKey();
    std::uint32_t DeleteCustomKey();
    std::uint32_t vqInsertKey(const std::uint8_t *pucKey);
    std::uint32_t vqDeleteKey(const std::uint8_t *pucKey);
    std::uint32_t vqKeyOfRecord(std::uint8_t ucCode, const char *pszBuilder, const std::uint8_t *pucData,
                                std::uint32_t ulData);

    // ---- deleting the order (the object goes with it on success)
    static std::uint32_t DeleteIndex(CINDEX_ORDER *pOrder);
    // Deleting the last tag removes the file too, unless it is kept (a tag
    // of that name is about to be built again).
    std::uint32_t vqDeleteTag(bool bKeepFile = false);

    // ---- key numbers, counts and relative positions
    std::uint32_t GetKeyNum(std::uint32_t *pulNumber);
    std::uint32_t GetKeyCount(std::uint32_t *pulCount);
    std::uint32_t GetRelKeyPosition(double *pdPosition);
    std::uint32_t SetRelKeyPosition(double dPosition);

    // ---- key columns (0-based segment numbers)
    std::uint16_t GetSegmentCount() const { return std::uint16_t(keyColumns.size()); }
    std::uint32_t GetSegmentFieldName(std::uint16_t usSegment, char *pucBuffer, std::uint16_t *pusLength) const;
    std::uint32_t GetSegmentFieldNumbers(std::uint16_t *pusNumbers, std::uint16_t *pusCount) const;
    std::uint32_t GetSegmentOffset(std::uint16_t usSegment, std::uint16_t *pusOffset) const;
    std::uint32_t IsSegmentDescending(std::uint16_t usSegment, bool *pbDescending) const;

    // ---- raw keys built column by column from a key-building record
    std::uint32_t InitKeyBuffer();
    // What a field setter on the order does: the column's bytes in the
    // key-building record (blank-padded), and the length set.
    std::uint32_t SetKeyField(std::uint16_t usField, const std::uint8_t *pucValue, std::uint16_t usLength);
    // The key of the key-building record and, in *pusLength, its
    // significant length (the bytes the set columns decide).
    std::uint32_t BuildRawKey(std::uint8_t *pucBuffer, std::uint16_t *pusLength);

    // ---- request builders of the order
    std::uint32_t vqKeyNumber(std::uint32_t ulRecord, const std::uint8_t *pucKey, std::uint32_t *pulNumber);
    std::uint32_t vqScopedKeyCount(const std::uint8_t *pucTop, std::uint32_t ulTop, const std::uint8_t *pucBottom,
                                   std::uint32_t ulBottom, std::uint32_t *pulCount);
    std::uint32_t vqFilteredKeyCount(const std::uint8_t *pucTop, const std::uint8_t *pucBottom,
                                     std::uint32_t ulUntil, std::uint32_t *pulCount);
    std::uint32_t vqGetRelKeyPosition(std::uint32_t ulRecord, const std::uint8_t *pucKey, double *pdPosition);
    std::uint32_t vqLookup(const std::uint8_t *pucKey, bool *pbFound);

    CTABLE *pTable = nullptr;
    CINDEX_FILE *pFile = nullptr;
    std::uint32_t ulTagNumber = 0;
    std::uint32_t ulFlags = 0;
    EXP_CODE *pKeyCode = nullptr;
    EXP_CODE *pConditionCode = nullptr;
    std::vector<std::uint8_t> key;        // key of the current record (key length + 1)
    std::vector<std::uint8_t> savedKey;
    std::vector<std::uint8_t> topScope, bottomScope;   // empty: no scope
    std::uint16_t usKeyLength = 0;
    std::int16_t sNtxDecimals = 0;
    std::uint16_t usTagSlot = 0xFFFF;
    std::uint8_t ucPad = ' ';
    std::uint16_t usKeyType = 0;          // result type letter of the key expression
    bool bRights = true;
    bool bHadKey = false;                 // the record had a key before its change
    bool bKeyChanged = false;
    char szName[129] = {};
    // The key expression, then the condition (usConditionAt; "" without).
    char acExpressions[512] = {};
    std::uint16_t usConditionAt = 0;
    VUK_ORDER stWire;                     // index handle, tag and pad byte of the order requests
    struct KEY_COLUMN {
        std::uint16_t usField;            // 0-based
        std::uint16_t usPosition;         // of its name in the expression
        bool bDescending;                 // inside DESCEND()
    };
    std::vector<KEY_COLUMN> keyColumns;
    // The columns a key expression names, in the order they first appear;
    // the composed-key flags join *pulFlags.
    static void ScanKeyColumns(CTABLE &t, const char *pszExpression, std::uint16_t usKeyType,
                               std::vector<KEY_COLUMN> *pColumns, std::uint32_t *pulFlags);
    std::vector<std::uint8_t> keyRecord;  // key-building record (empty: none)
    std::vector<std::int32_t> keyFieldMap;   // per column: -1 not set, else the length set
    std::uint32_t ulResult = 0;           // construction result
    // Full-text orders: the word rules of the options block and its flags
    // (0x40 to 0x200 as the create options give them).
    VUK_FTS_SETTINGS stFts;
    // The key routine of a user-defined order, as the API registered it
    // (none can be inside the server: such orders answer 5123).
    void *pvKeyCallback = nullptr;
    std::uint32_t ulFtsFlags = 0;
    std::uint32_t ulFtsBlock = 0;         // position of the options block

private:
    std::uint32_t Compile();
    std::uint32_t CompileContent();
    void CheckRights();
    std::uint32_t ReadFtsOptions();
    void ScanKeyColumns();
    std::uint32_t ExtremeRecord(std::size_t ulLastColumn, bool bLargest, std::vector<std::uint8_t> *pRecord) const;
    std::uint32_t SetTexts(const char *pszKey, std::uint32_t ulKey, const char *pszCondition, std::uint32_t ulCondition);
    std::uint32_t Prepare();
    // Table positioned on a record whose key lies outside the scopes (its
    // key in `key`): <0 before the top, >0 after the bottom, 0 inside.
    int OutsideScopes();
    // Seeks k (which it may change: the key after it for a seek after).
    std::uint32_t SeekKey(std::vector<std::uint8_t> &k, std::uint16_t usOptions, bool bFromGotoTop);
    // The scope ends as the table engine compares them: the top padded
    // towards the first key, the bottom towards the last.
    std::vector<std::uint8_t> EndKey(bool bTop) const;
    struct SAVED {
        std::uint32_t ulRecord;
        bool bBof, bEof, bValid;
    };
    SAVED Save() const;
    std::uint32_t Restore(const SAVED &s);
    std::uint32_t WalkKeyNumber(std::uint32_t ulRecord, std::uint32_t *pulNumber);
    std::uint32_t PositionAt(bool bTop, double *pdPosition, bool *pbHave);
    bool IsNtx() const;
    bool RebuildOnce();
    bool bRebuilt = false;                // the file was built again after a corrupt answer
    std::vector<std::uint8_t> skipFrom;   // the key a skip leaves from
    // The key of a seek, kept from one to the next (no allocation per seek);
    // a seek that starts while one runs on this order uses a buffer of its own.
    std::vector<std::uint8_t> seekKey;
    bool bSeekKeyInUse = false;
};
