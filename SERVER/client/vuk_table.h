// The table object: the client engine's image of one open table handle. It
// keeps the columns, the current record buffer with its position flags, the
// read-ahead run and record cache that serve moves without a request, the
// record locks it holds, and the orders of its open index files. It reaches
// the table engine only through the request builders and the bridge.
#pragma once
#include <cstdint>
#include <deque>
#include <vector>

#include "client/vuk_column.h"
#include "client/vuk_object.h"
#include "client/vuk_rlock.h"

class CCONNECTION;

// Open options.
inline constexpr std::uint32_t VUK_OPEN_EXCLUSIVE = 0x1;
inline constexpr std::uint32_t VUK_OPEN_READ_ONLY = 0x2;
inline constexpr std::uint32_t VUK_OPEN_SOFT_RETURNS = 0x8;
inline constexpr std::uint32_t VUK_OPEN_RIGHT_READ = 0x10;
inline constexpr std::uint32_t VUK_OPEN_RIGHT_UPDATE = 0x20;
inline constexpr std::uint32_t VUK_OPEN_RIGHT_INSERT = 0x40;
inline constexpr std::uint32_t VUK_OPEN_RIGHT_DELETE = 0x80;
inline constexpr std::uint32_t VUK_OPEN_SERVER_NAMED = 0x2000;
inline constexpr std::uint32_t VUK_OPEN_NO_TRANSACTIONS = 0x80000;

// One order of an index file of the table: the slot of the index file in
// the server's work area (its index handle), the tag inside it and what the
// order requests carry.
struct VUK_ORDER {
    std::uint16_t usIndexHandle = 0;
    std::uint16_t usTag = 0xFFFF;      // 0xFFFF for single-order files
    std::uint8_t ucKeyType = 0;
    std::uint8_t ucIndexKind = 0;      // 1 NTX, 3 CDX, 6 JXK ...
    bool bDescending = false;
    bool bAutomatic = false;           // structural index opened with the table
    char szTag[11] = {};               // tag name (file base name for single-order files)
};

class CTABLE : public CBASE_OBJECT {
public:
    CTABLE(CCONNECTION *pConnection, const char *pszPath, const char *pszAlias, std::uint16_t usTableType,
           std::uint8_t ucCharType, std::uint8_t ucLockType, std::uint8_t ucRightsChecking, std::uint32_t ulOptions);
    ~CTABLE() override;

    std::uint16_t GetType() const override { return VUK_TYPE_TABLE; }
    const char *GetName() const override { return szPath; }
    std::uint32_t GetSortKey() const override { return Handle(); }
    CCONNECTION *CheckConnection() override { return pConnection; }
    std::uint8_t CheckOpenState() const override { return ucOpenState; }

    // ---- structure and lifecycle
    std::uint32_t OpenOnServer();
    // The open reply's table header (DBF or JXB form): counts and columns.
    std::uint32_t CheckHeader(const std::uint8_t *pucHeader, std::uint32_t ulLength);
    std::uint32_t BuildColumnsFromDbfHeader(const std::uint8_t *pucHeader, std::uint32_t ulLength);
    std::uint32_t BuildJxbColumns(const std::uint8_t *pucHeader, std::uint32_t ulLength);
    std::uint32_t FinishColumns();
    std::uint16_t GetFieldCount() const { return usFieldCount; }
    CCOLUMN *Column(std::uint16_t usField) const { return usField < columns.size() ? columns[usField] : nullptr; }
    std::uint32_t GetFieldName(std::uint16_t usField, char *pucBuffer, std::uint16_t *pusLength);
    // 1-based number of a named field: 5032 when missing.
    std::uint32_t GetFieldNumber(const char *pszName, std::uint16_t *pusNumber);
    // Opens an index file (request 8); its orders join the table's list.
    std::uint32_t OpenIndexFile(const char *pszFile, std::uint8_t ucKind, std::uint16_t usOrders);
    // The tag name of an order of a multi-order file (request 33).
    std::uint32_t vqReadTagName(VUK_ORDER &o);
    const VUK_ORDER *FindOrder(const char *pszTag) const;
    std::uint16_t OrderCount() const { return std::uint16_t(orders.size()); }
    std::uint32_t CloseTable();

    // ---- navigation
    std::uint32_t GotoTop(const VUK_ORDER *pOrder = nullptr);
    std::uint32_t GotoBottom(const VUK_ORDER *pOrder = nullptr);
    std::uint32_t GotoRecord(std::uint32_t ulRecord);
    std::uint32_t Skip(std::int32_t lCount, const VUK_ORDER *pOrder = nullptr);
    void GotoPhantomRecord();
    std::uint32_t SetReadAheadCapacity(std::uint16_t usRecords);
    bool ServeSkipFromReadAhead(const VUK_ORDER *pOrder, std::int32_t lCount);
    bool FindCachedRecord(std::uint32_t ulRecord);
    void DiscardReadAhead();
    std::uint32_t CreateRecordCache();
    void FreeRecordCache();
    void StoreInRecordCache();
    std::uint32_t RefreshRecordCount();
    // Locate on an expression: evaluated by the caller's predicate on the
    // current record (the expression engine's compile step is the filter
    // family's); forward from the top or backward from the bottom.
    std::uint32_t Locate(bool (*pfnTest)(CTABLE *, void *), void *pv, bool bForward, bool *pbFound);
    std::uint32_t Continue(bool *pbFound, bool bStartHere = false);
    // Relations: the child table is positioned on the parent's record
    // through an order seek of a key computed by pfnKey, lazily.
    std::uint32_t SetRelation(CTABLE *pChild, const VUK_ORDER *pChildOrder,
                              std::uint32_t (*pfnKey)(CTABLE *pParent, void *, std::uint8_t *, std::uint16_t *),
                              void *pv, bool bScoped);
    void ClearRelations();
    std::uint32_t ResolveRelation();
    std::uint32_t Seek(const VUK_ORDER &o, const std::uint8_t *pucKey, std::uint16_t usKeyLength,
                       std::uint16_t usSeekOption, bool *pbFound);

    // ---- locks and transactions
    std::uint32_t LockRecord(std::uint32_t ulRecord, std::uint8_t ucKind, bool *pbGranted);
    std::uint32_t UnlockRecord(std::uint32_t ulRecord, bool bImplicitOnly);
    std::uint32_t LockTable();
    std::uint32_t UnlockAll();
    std::uint32_t IsRecordLocked(std::uint32_t ulRecord, bool *pbLocked);
    std::uint32_t GetLockCount() const { return pLocks ? pLocks->Count() : 0; }
    std::uint32_t GetAllLocks(std::uint32_t *pulArray, std::uint32_t *pulCount);
    bool InTransaction() const;
    std::uint32_t EndTransaction(std::uint8_t ucKind);

    // ---- reading fields (0-based field numbers)
    std::uint32_t GetField(std::uint16_t usField, char *pucBuffer, std::uint32_t *pulLength, std::uint16_t usTrim);
    std::uint32_t GetString(std::uint16_t usField, char *pucBuffer, std::uint32_t *pulLength, std::uint16_t usTrim);
    std::uint32_t GetLogical(std::uint16_t usField, std::uint16_t *pusValue);
    std::uint32_t GetLong(std::uint16_t usField, std::int32_t *plValue);
    std::uint32_t GetLongLong(std::uint16_t usField, std::int64_t *pllValue);
    std::uint32_t GetShort(std::uint16_t usField, std::int16_t *psValue);
    std::uint32_t GetDouble(std::uint16_t usField, double *pdValue);
    std::uint32_t GetMoney(std::uint16_t usField, std::int64_t *pllValue);
    std::uint32_t GetDateText(std::uint16_t usField, char *pucBuffer, std::uint16_t *pusLength);
    std::uint32_t GetJulian(std::uint16_t usField, std::int32_t *plJulian);
    std::uint32_t GetMilliseconds(std::uint16_t usField, std::int32_t *plValue);
    std::uint32_t GetFieldRaw(std::uint16_t usField, std::uint8_t *pucBuffer, std::uint32_t *pulLength);
    std::uint32_t GetRecord(std::uint8_t *pucBuffer, std::uint32_t *pulLength);
    std::uint32_t GetMemoLength(std::uint16_t usField, std::uint32_t *pulLength);
    std::uint32_t GetMemoDataType(std::uint16_t usField, std::uint16_t *pusType);
    std::uint32_t IsEmpty(std::uint16_t usField, bool *pbEmpty);
    std::uint32_t IsRecordDeleted(bool *pbDeleted);
    std::uint32_t LoadMemo(std::uint16_t usField, bool bBinary);

    // ---- request builders of the table
    std::uint32_t vqOpenTable();
    std::uint32_t vqGoTop(const VUK_ORDER *pOrder);
    std::uint32_t vqGoBottom(const VUK_ORDER *pOrder);
    std::uint32_t vqGoTo(std::uint32_t ulRecord);
    std::uint32_t vqReadRecord();
    std::uint32_t vqLockAndRead(bool *pbLocked);
    std::uint32_t vqSkip(std::int32_t lCount, const VUK_ORDER *pOrder);
    std::uint32_t vqSeek(const VUK_ORDER &o, const std::uint8_t *pucKey, std::uint16_t usKeyLength,
                         std::uint16_t usSeekOption);
    std::uint32_t vqLock(std::uint32_t ulRecord, bool *pbGranted);
    std::uint32_t vqUnlock(std::uint32_t ulCount, const std::uint32_t *pulList);
    std::uint32_t vqReadRecordCount();
    // Up to *pulCount record numbers from ulStart in a direction (1
    // forward, 2 backward), in natural order or an order (with the start
    // key); the count is cut so that key and numbers fit one reply.
    std::uint32_t vqReadRecordNumbers(std::uint32_t ulStart, std::uint16_t usDirection, const VUK_ORDER *pOrder,
                                      const std::uint8_t *pucKey, std::uint16_t usKeyLength, std::uint32_t *pulOut,
                                      std::uint32_t *pulCount, bool *pbAtEnd);
    std::uint32_t vqAppend(std::uint32_t *pulValue);
    // Creates the table from a header image (DBF: header, descriptors and
    // terminator; JXB: header and packed field list) and opens it: the
    // columns come from the header the table engine answers for it.
    std::uint32_t vqCreateTable(const std::uint8_t *pucImage, std::uint16_t usImageLength, std::uint32_t ulBlockSize);
    // A new index file of the kind (1 NTX, 3 CDX, 6 JXK); its index handle.
    std::uint32_t vqCreateIndex(const char *pszFile, std::uint8_t ucKind, std::uint16_t *pusIndexHandle);
    // Builds an order in an index file (tag 0xFFFF for single-order files);
    // the new order joins the table's list.
    std::uint32_t vqBuildIndex(std::uint8_t ucKind, std::uint16_t usIndexHandle, std::uint16_t usTag,
                               std::uint16_t usOptions, const char *pszTag, std::uint16_t usKeyLength,
                               const char *pszKey, const char *pszCondition);
    std::uint32_t vqGetRecordCRC(std::uint32_t *pulCrc);
    std::uint32_t vqScopeEnd(const VUK_ORDER &o, const std::uint8_t *pucKey, std::uint16_t usKeyLength);
    std::uint32_t vqSetRelKeyPosition(const VUK_ORDER &o, double dPosition);
    std::uint32_t vqCloseTable();
    std::uint32_t vqGetMemoLength(std::uint32_t ulBlock, std::uint32_t *pulLength);
    std::uint32_t vqReadMemo(CCOLUMN &c, std::uint32_t ulLength);
    // Table set command (request 38 on the table's handle).
    std::uint32_t vqSetCommand(std::uint8_t ucSub, std::uint16_t usType, const std::uint8_t *pucData,
                               std::uint32_t ulLength);

    // The table engine's change stamp of the table file (0 when unknown).
    std::uint64_t ChangeStamp() const;

    CCONNECTION *pConnection = nullptr;
    std::vector<CCOLUMN *> columns;
    COBJECT_LIST columnsByName;
    CRLOCK_TABLE *pLocks = nullptr;
    std::deque<VUK_ORDER> orders;       // stable addresses while orders are added
    const VUK_ORDER *pCurrentOrder = nullptr;
    const VUK_ORDER *pGoTopOrder = nullptr;
    std::uint8_t *pucRecord = nullptr;
    std::uint32_t ulRecordCount = 0;
    std::uint32_t ulDeletedCount = 0;
    std::uint32_t ulRecord = 0;
    std::uint32_t ulRecordLength = 0;
    std::uint8_t ucCharType = 1;
    std::uint8_t ucRightsChecking = 1;
    std::uint16_t usFieldCount = 0;
    std::uint16_t usServerHandle = 0;
    std::uint8_t ucOpenState = 0;
    std::uint16_t usTableType = 0;
    bool bVfp = false;
    std::uint16_t usMemoBlockSize = 0;
    bool bHasMemo = false;
    bool bBof = false;
    bool bEof = false;
    bool bTableLocked = false;
    bool bRecordValid = false;
    bool bShared = true;
    bool bEncrypted = false;
    bool bEncryptionEnabled = false;
    bool bMemosEnciphered = false;
    bool bSoftReturns = false;
    bool bFound = false;
    bool bRecordCountStale = false;
    bool bExcluded = false;
    bool bNoTransactions = false;
    bool bServerNamed = false;
    // The table's own exact-match flag and base-table access (the exports).
    std::uint8_t ucExact = 0;
    bool bBaseTableAccess = false;
    std::uint32_t ulHandleValue = 0xFFFFFFFFu;   // the caller's value (-1: never set)
    bool bCloseForGood = false;
    std::uint8_t ucRights = 15;
    std::uint8_t ucLockType = 0;
    std::uint8_t ucEncryptionVersion = 0;
    std::uint16_t usJxbRecordHeader = 0;
    std::uint32_t ulDictionaryId = 0;
    std::uint8_t ucFilterLevel = 3;
    std::uint32_t ulFilterCount = 0;
    char szAlias[11] = {};
    char szPath[261] = {};
    std::uint32_t ulOptions = 0;
    bool bHeaderSeenStructural = false;

    // Read-ahead run: entries of a u32 record number and the image.
    std::uint16_t usReadAheadCapacity = 0;
    std::uint16_t usReadAheadHeld = 0;
    std::int16_t sReadAheadPosition = 0;
    std::int16_t sReadAheadDirection = 1;
    const VUK_ORDER *pReadAheadOrder = nullptr;
    bool bReadAheadNatural = true;
    std::vector<std::uint8_t> readAhead;
    std::uint64_t ullReadAheadStamp = 0;
    std::uint64_t ullLastStamp = 0;      // stamp read before the request that brought the buffer's record
    std::uint64_t ullGoTopStamp = 0;
    CRECORD_CACHE *pRecordCache = nullptr;

    // Go-top note: the connection's request counter after the last go-top.
    bool bGoTopNoted = false;
    std::uint32_t ulGoTopCounter = 0;

    // Relations in which this table is the parent, and its own parent.
    struct RELATION {
        CTABLE *pChild;
        VUK_ORDER stOrder;
        std::uint32_t (*pfnKey)(CTABLE *, void *, std::uint8_t *, std::uint16_t *);
        void *pv;
        bool bScoped;
    };
    std::vector<RELATION> relations;
    CTABLE *pParent = nullptr;
    bool bRelationPending = false;

    // Locate state.
    bool (*pfnLocate)(CTABLE *, void *) = nullptr;
    void *pvLocate = nullptr;
    bool bLocateForward = true;

    std::uint32_t ulResult = 0;         // construction result
    std::uint32_t ulSecondCount = 0;
    std::uint32_t ulLastNumberRead = 0;
    std::vector<std::uint8_t> keyBuffer;  // key of ulKeyRecord, from the last record-number read
    std::uint32_t ulKeyRecord = 0;
    bool bKeyValid = false;

    // The common step of a positioning reply with record number r (0: the
    // phantom record, with BOF too when bBothFlags).
    void ApplyRecord(std::uint32_t ulNew, bool bBothFlags);

private:
    void AfterPositioning();
    void ResetMemoColumns();
    void MarkChildrenPending();
    bool RecordIsCurrent();
    std::uint32_t ReadableField(std::uint16_t usField, CCOLUMN **ppColumn);
    bool ColumnReadable(const CCOLUMN &c) const;
    bool RecordEnciphered() const;
};
