// The table object: the client engine's image of one open table handle. It
// keeps the columns, the current record buffer with its position flags, the
// read-ahead run and record cache that serve moves without a request, the
// record locks it holds, and the orders of its open index files. It reaches
// the table engine only through the request builders and the bridge.
#pragma once
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <vector>

#include <string>

#include "client/vuk_column.h"
#include "client/vuk_object.h"
#include "client/vuk_order_keys.h"
#include "client/vuk_rlock.h"

class CCONNECTION;
class CINDEX_FILE;
class CINDEX_ORDER;
struct EXP_CODE;
struct VUK_FIELD_DEFINITIONS;
struct VUK_RESTRUCTURE_PLAN;

// Open options.
inline constexpr std::uint32_t VUK_OPEN_EXCLUSIVE = 0x1;
inline constexpr std::uint32_t VUK_OPEN_READ_ONLY = 0x2;
inline constexpr std::uint32_t VUK_OPEN_SOFT_RETURNS = 0x8;
inline constexpr std::uint32_t VUK_OPEN_RIGHT_READ = 0x10;
inline constexpr std::uint32_t VUK_OPEN_RIGHT_UPDATE = 0x20;
inline constexpr std::uint32_t VUK_OPEN_RIGHT_INSERT = 0x40;
inline constexpr std::uint32_t VUK_OPEN_RIGHT_DELETE = 0x80;
inline constexpr std::uint32_t VUK_OPEN_IN_MEMORY = 0x400;
inline constexpr std::uint32_t VUK_OPEN_IN_MEMORY_UNLISTED = 0x800;   // not in the connection's list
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

// The key of the record an order's skip leaves from, built by its order
// only when the skip needs a request: a run read ahead serves the others.
struct VUK_SKIP_KEY {
    std::uint32_t (*pfnBuild)(void *pv, const std::uint8_t **ppucKey);
    void *pv;
    std::uint16_t usLength;
};

class CTABLE : public CBASE_OBJECT {
public:
    CTABLE(CCONNECTION *pConnection, const char *pszPath, const char *pszAlias, std::uint16_t usTableType,
           std::uint8_t ucCharType, std::uint8_t ucLockType, std::uint8_t ucRightsChecking, std::uint32_t ulOptions);
    ~CTABLE() override;

    // A cursor is a table object with the cursor's letter.
    std::uint16_t GetType() const override
    {
        return Letter() == VUK_LETTER_CURSOR ? VUK_TYPE_CURSOR : VUK_TYPE_TABLE;
    }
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
    // An order's skip can carry the current record's key (the table engine
    // finds the record by it when its own position in the order is gone);
    // the key is built only when the skip sends a request.
    std::uint32_t Skip(std::int32_t lCount, const VUK_ORDER *pOrder = nullptr, const VUK_SKIP_KEY *pKey = nullptr);
    void GotoPhantomRecord();
    std::uint32_t SetReadAheadCapacity(std::uint16_t usRecords);
    // bRunCurrent: the run's stamp is the table's stamp now.
    bool ServeSkipFromReadAhead(const VUK_ORDER *pOrder, std::int32_t lCount, bool bRunCurrent);
    // The common skip of a walk, served from the run when nothing else of
    // Skip applies: no change to write first, no relation to follow or to
    // mark after, the run current and the target inside it, and the record
    // there not ulAvoid (0: any).
    bool ServeSkipInRun(const VUK_ORDER *pOrder, std::int32_t lCount, std::uint32_t ulAvoid = 0);
    void ServeReadAheadEntry(std::int16_t sPosition);
    bool FindCachedRecord(std::uint32_t ulRecord);
    void DiscardReadAhead();
    std::uint32_t CreateRecordCache();
    void FreeRecordCache();
    void StoreInRecordCache();
    std::uint32_t RefreshRecordCount();
    // Positions on a record and fills the record cache from it in a
    // direction (1 forward, 2 backward), in an order's order when given.
    std::uint32_t ReadRecords(std::uint32_t ulRecordNumber, std::uint16_t usDirection, const VUK_ORDER *pOrder);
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
    // Every move and field read asks first; only a pending one does work.
    std::uint32_t ResolveRelation() { return bRelationPending ? ResolvePendingRelation() : 0; }
    std::uint32_t ResolvePendingRelation();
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
    // Enciphered: while the record is being changed, whether encryption is
    // enabled; otherwise the record's status.
    std::uint32_t IsRecordEncrypted(bool *pbEncrypted);
    std::uint32_t LoadMemo(std::uint16_t usField, bool bBinary);

    // ---- creation from field-definition texts and structure copies
    // (the dictionary and procedure code parse definitions too).
    std::uint32_t ParseFieldDefinitions(const char *pszText, VUK_FIELD_DEFINITIONS *pOut);
    // The create request data: the path with its NUL, then the image.
    std::uint32_t BuildCreateData(const char *pszText, std::vector<std::uint8_t> *pData);
    std::uint32_t CreateFromFieldText(const char *pszText, std::uint16_t usMemoBlockSize);
    std::uint32_t SetCharType(std::uint8_t ucType);
    // The definitions of this table (or of its 1-based field usField).
    std::uint32_t GetFieldDefinitionsText(std::string *pText, bool bKeepAutoinc, std::uint16_t usField);
    // The definitions of this table in the form of another table type.
    std::uint32_t BuildConversionText(std::uint16_t usTargetType, std::string *pText);
    // A new table of the target type with this table's fields (opened
    // exclusive); *ppNew is null on failure.
    std::uint32_t GetFieldDefinitionText(const char *pszNewPath, std::uint16_t usTargetType, CTABLE **ppNew);
    std::uint32_t CopyStructure(const char *pszNewPath);

    // ---- record checksum and key columns
    // 5042 while the buffer holds unwritten changes; option bit 0 asks for
    // the engine's own checksum even where the server would compute it.
    std::uint32_t GetRecordCRC(std::uint32_t *pulCrc, std::uint16_t usOption);
    // CRC-32 over the record after its status byte (and JXB record header),
    // then every memo and binary value in field order.
    std::uint32_t ComputeRecordCRC(std::uint32_t *pulCrc);
    // The fields that identify a row, each followed by ';' (JXB tables).
    std::uint32_t GetKeyColumn(char *pucBuffer, std::uint16_t *pusLength);

    // ---- copies through the engine (filter option 1 respects the filters
    // and scopes, 2 ignores them, 3 ignores the filters and keeps the scopes)
    std::uint32_t CopyRecords(std::uint16_t usFilterOption, CTABLE *pDest, CINDEX_ORDER *pOrder, bool bConverting,
                              std::int32_t lMax);
    std::uint32_t CopyTable(std::uint16_t usFilterOption, const char *pszNewFile, std::uint16_t usTargetType,
                            CINDEX_ORDER *pOrder);
    // The server copies in one request (connection set command 27, call 6):
    // into the open table pszDestAlias names, or with a new-table copy code
    // into the table pszDest names; the request's answer as it is.
    std::uint32_t CopyOnServer(const char *pszDest, const char *pszDestAlias, std::uint16_t usCode,
                               CINDEX_ORDER *pOrder);
    std::uint32_t CopyRecordTo(CTABLE *pDest);
    std::uint32_t CopyBinaryField(std::uint16_t usSourceType, std::uint16_t usField, CTABLE *pDest,
                                  std::uint16_t usDestField, std::vector<std::uint8_t> &buffer);

    // ---- pack, zap and index rebuilds (page size 0 keeps each file's;
    // pOnly: one index file, else all)
    std::uint32_t Pack();
    std::uint32_t Zap();
    std::uint32_t Reindex(std::uint32_t ulPageSize, CINDEX_FILE *pOnly);
    // The index files whose every order is a full-text order, rebuilt.
    std::uint32_t ReindexFTS(std::uint32_t ulPageSize);

    // ---- index creation and expression name forms (vuk_index_create.cpp)
    // A new order in a new or an open index file; *ppOrder the order, or
    // null when the options ask the file to be closed again.
    std::uint32_t CreateIndex(CINDEX_ORDER **ppOrder, CINDEX_ORDER *pRelated, const char *pszFile, const char *pszTag,
                              const char *pszKey, const char *pszCondition, const char *pszWhile,
                              std::uint32_t ulOptions, std::uint32_t ulPageSize, const struct VUK_FTS_SETTINGS *pFts);
    // The short form of an expression as a text of its own on JXB tables
    // (freed with FreeShortExpression); other tables give the text itself.
    std::uint32_t ExpressionLongToShort(const char *pszExpression, char **ppszShort);
    void FreeShortExpression(const char *pszExpression, char *pszShort);
    // Compiles the expression for the role and evaluates it on the current
    // record: its key length (4083 when too long for any key).
    std::uint32_t TestKeyExpression(const char *pszExpression, std::uint16_t *pusLength, std::uint16_t usRole,
                                    std::int16_t *psDecimals = nullptr);
    std::uint32_t CheckWholeTableChange(const char *pszInTransaction);

    // Clears the deleted mark of every record (exclusive tables).
    std::uint32_t RecallAllRecords();

    // ---- expression name forms: a JXB table's server names columns by
    // position ("F" and the number); other tables take names as they are
    std::string ExpressionLongToShort(const char *pszText) const;
    std::string ExpressionShortToLong(const char *pszText) const;

    // ---- index file names, temporary index files, the dictionary path
    // An index file name completed in place (pszName holds ulSize bytes):
    // the table's base name when empty, its folder when it has none, the
    // extension of the table type (creating: compound or single-order).
    std::uint32_t ResolveIndexFileName(bool bCreating, bool bCompound, char *pszName, std::uint32_t ulSize);
    // The server deletes the file when it is closed.
    std::uint32_t MarkIndexFileTemporary(CINDEX_FILE *pFile);
    // Stores the dictionary's path and table id in the table header, or
    // removes a stored path (null).
    std::uint32_t SetDictionaryPathInHeader(std::uint32_t ulId, const char *pszPath);

    // ---- restructure: fields added, deleted and changed (lists of
    // "name,type,length,decimals[,(position)]", names, and
    // "old,new,type,length,decimals[,(position)]", each separated by ';')
    std::uint32_t Restructure(const char *pszAdd, const char *pszDelete, const char *pszChange);
    std::uint32_t RestructureCopyRecords(CTABLE *pNew, const VUK_RESTRUCTURE_PLAN &plan);

    // ---- request builders of the table
    std::uint32_t vqOpenTable();
    // Request 97: the table named by its dictionary (vuk_table_dictionary.cpp).
    std::uint32_t vqOpenDatabaseTable();
    std::uint32_t vqGoTop(const VUK_ORDER *pOrder);
    std::uint32_t vqGoBottom(const VUK_ORDER *pOrder);
    std::uint32_t vqGoTo(std::uint32_t ulRecord);
    std::uint32_t vqReadRecord();
    std::uint32_t vqLockAndRead(bool *pbLocked);
    std::uint32_t vqSkip(std::int32_t lCount, const VUK_ORDER *pOrder, const VUK_SKIP_KEY *pKey = nullptr);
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
    // The table's header and field descriptors as the server holds them.
    std::uint32_t vqReadHeader(std::vector<std::uint8_t> *pHeader);
    // A new index file of the kind (1 NTX, 3 CDX, 6 JXK); its index handle.
    std::uint32_t vqCreateIndex(const char *pszFile, std::uint8_t ucKind, std::uint16_t *pusIndexHandle);
    // Builds an order in an index file (tag 0xFFFF for single-order files);
    // the new order joins the table's list.
    // NTX number keys are built with the key decimals given.
    std::uint32_t vqBuildIndex(std::uint8_t ucKind, std::uint16_t usIndexHandle, std::uint16_t usTag,
                               std::uint16_t usOptions, const char *pszTag, std::uint16_t usKeyLength,
                               const char *pszKey, const char *pszCondition, std::int16_t sDecimals = 0);
    std::uint32_t vqGetRecordCRC(std::uint32_t *pulCrc);
    std::uint32_t vqScopeEnd(const VUK_ORDER &o, const std::uint8_t *pucKey, std::uint16_t usKeyLength);
    std::uint32_t vqSetRelKeyPosition(const VUK_ORDER &o, double dPosition);
    std::uint32_t vqCloseTable();
    std::uint32_t vqGetMemoLength(std::uint32_t ulBlock, std::uint32_t *pulLength);
    std::uint32_t vqReadMemo(CCOLUMN &c, std::uint32_t ulLength);
    // The server's dictionary cache told of a change (dictionary objects):
    // a database property (103 to 118) by value or text, a user's value
    // (1101, 6908, 6935) with the user's name, a removed user (6902).
    std::uint32_t vqDumpCache(std::uint16_t usCode, const char *pszName, std::uint16_t usValue, std::uint16_t usLength,
                              const std::uint8_t *pucBuffer);
    // Table set command (request 38 on the table's handle).
    std::uint32_t vqSetCommand(std::uint8_t ucSub, std::uint16_t usType, const std::uint8_t *pucData,
                               std::uint32_t ulLength);

    // The table engine's change stamp of the table file (0 when unknown).
    std::uint64_t ChangeStamp() const;
    // The work area and open table the server handle named at the last
    // lookup: the next one checks each link against the server's tables
    // (the same reads as the lookup, issued without waiting on each other)
    // and looks them up again when any link differs.
    mutable std::uint32_t ulStampWorkArea = 0;
    mutable std::uint32_t ulStampTable = 0;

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
    bool bDictionaryFile = false;        // the table is a data dictionary itself

    // Read-ahead run: entries of a u32 record number and the image.
    std::uint16_t usReadAheadCapacity = 0;
    std::uint16_t usReadAheadHeld = 0;
    std::int16_t sReadAheadPosition = 0;
    std::int16_t sReadAheadDirection = 1;
    const VUK_ORDER *pReadAheadOrder = nullptr;
    bool bReadAheadFull = false;         // the run is all the server read: it stands on its last record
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
    std::uint32_t ulLastAutoinc = 0;    // the value the last append gave the autoincrement field
    std::uint32_t ulSecondCount = 0;
    std::uint32_t ulLastNumberRead = 0;
    std::vector<std::uint8_t> keyBuffer;  // key of ulKeyRecord, from the last record-number read
    std::uint32_t ulKeyRecord = 0;
    bool bKeyValid = false;

    // ---- writing fields (0-based field numbers; bUser: the caller's write,
    // with rights, preparation and constraint checks), record changes and
    // write-back with the keys of every order computed here, memo and BLOB
    // values, constraints, defaults and blank records
    std::uint32_t CheckColumnRights(std::uint16_t usField);
    std::uint32_t SetField(std::uint16_t usField, const char *pucText, std::uint32_t ulLength, bool bUser);
    std::uint32_t SetString(std::uint16_t usField, const char *pucText, std::uint32_t ulLength, bool bUser);
    std::uint32_t WriteVarChar(std::uint16_t usField, const char *pucText, std::uint32_t ulLength);
    std::uint32_t SetNumericText(std::uint16_t usField, const char *pucText, std::uint32_t ulLength, bool bUser);
    std::uint32_t SetLogical(std::uint16_t usField, bool bValue, bool bUser);
    std::uint32_t SetLong(std::uint16_t usField, std::int32_t lValue, bool bUser);
    std::uint32_t SetShort(std::uint16_t usField, std::int16_t sValue, bool bUser);
    std::uint32_t SetLongLong(std::uint16_t usField, std::int64_t llValue, bool bUser);
    std::uint32_t SetDouble(std::uint16_t usField, double dValue, bool bUser);
    std::uint32_t SetMoney(std::uint16_t usField, std::int64_t llMoney, bool bUser);
    std::uint32_t SetDateText(std::uint16_t usField, const char *pucText, std::uint32_t ulLength, bool bUser);
    std::uint32_t SetJulian(std::uint16_t usField, std::int32_t lJulian, bool bUser);
    std::uint32_t SetMilliseconds(std::uint16_t usField, std::int32_t lMillis, bool bUser);
    std::uint32_t SetTimeText(std::uint16_t usField, const char *pucText, std::uint32_t ulLength, bool bUser);
    std::uint32_t SetTimestampText(std::uint16_t usField, const char *pucText, std::uint32_t ulLength, bool bUser);
    std::uint32_t SetFieldRaw(std::uint16_t usField, const std::uint8_t *pucBytes, std::uint32_t ulLength, bool bUser);
    std::uint32_t SetEmpty(std::uint16_t usField, bool bUser);
    std::uint32_t SetBinary(std::uint16_t usField, std::uint16_t usValueType, std::uint32_t ulTotal,
                            std::uint32_t ulOffset, const std::uint8_t *pucBytes, std::uint32_t ulLength);
    std::uint32_t SetRecord(const std::uint8_t *pucImage, bool bUser);
    std::uint32_t PrepareUpdate(bool bUser);
    std::uint32_t AppendRecord();
    std::uint32_t DeleteRecord();
    std::uint32_t RecallRecord();
    std::uint32_t CancelUpdate();
    std::uint32_t RefreshRecord();
    std::uint32_t WriteRecord() { return FlushRecord(false); }
    std::uint32_t FlushRecord(bool bReleaseLock);
    std::uint32_t WriteModifiedMemos();
    void MemosWritten();   // the record referring to the written memo values is written
    void ToggleDeletedMark();
    std::uint32_t vqUpdate(std::uint8_t *pucData, std::uint32_t ulLength, std::uint16_t usEntries, bool bRelease);
    std::uint32_t vqWriteMemo(CCOLUMN &c, std::uint8_t ucOption, std::uint32_t ulValue);
    std::uint32_t vqInitBlob(CCOLUMN &c, std::uint16_t usType, std::uint32_t ulLength, std::uint32_t *pulBlock,
                             const std::uint8_t *pucValue, bool bWhole);
    std::uint32_t vqWriteBlob(CCOLUMN &c, std::uint16_t usType, std::uint32_t ulTotal, std::uint32_t ulOffset,
                              const std::uint8_t *pucPiece, std::uint32_t ulLength);
    std::uint32_t vqReadBlob(CCOLUMN &c, std::uint32_t ulOffset, std::uint8_t *pucBuffer, std::uint32_t *pulLength);
    std::uint32_t vqReadVarChar(std::uint32_t ulBlock, std::uint32_t ulLength, std::uint8_t *pucBuffer);
    std::uint32_t vqWriteVarChar(CCOLUMN &c, const std::uint8_t *pucValue, std::uint16_t usLength,
                                 std::uint32_t *pulBlock);
    std::uint32_t LoadConstraints();
    std::uint32_t SaveFieldValue(std::uint16_t usField);
    std::uint32_t CheckFieldConstraints(std::uint16_t usField, bool bRestore);
    // The record-level rule on the record buffer: 5150 with its message when it fails.
    std::uint32_t CheckRecordConstraint();
    std::uint32_t BlankRecord(std::uint8_t *pucBuffer, bool bDefaults);
    std::uint32_t BlankRecordWithDefaults(bool bDefaults) { return BlankRecord(pucRecord, bDefaults); }
    std::uint32_t BuildDefaultRecord(bool bSkipLoading);
    void BlankKeyRecord(std::uint8_t *pucBuffer);
    std::uint32_t SetFieldFromText(std::uint8_t *pucBuffer, std::uint16_t usField, const char *pszText);
    std::uint32_t SetFieldFromExpression(std::uint8_t *pucBuffer, std::uint16_t usField, void *pCode);
    // Stores a default value into the buffer (a zeroed record when null);
    // *ppDynamic (when asked) receives the compiled code of a default that
    // depends on the day or the time.
    std::uint32_t CheckDefaultValue(const char *pszValue, const char *pszField, void **ppDynamic,
                                    std::uint8_t *pucBuffer);
    std::uint32_t BuildFieldLimitExpression(std::uint16_t usId, const char *pszField, std::uint8_t *pucLimitRecord,
                                            char *pszOut, std::uint32_t ulOutSize);
    std::uint32_t IsValueEmpty(std::uint16_t usField, const std::uint8_t *pucBytes, std::uint32_t ulLength,
                               bool *pbEmpty);
    // The write states of every open order in opening order: the orders of
    // the index file objects and the orders the table opened itself (each
    // once), loaded on first need; states of closed orders are dropped.
    std::uint32_t WriteOrders(std::vector<VUK_ORDER_KEYS *> *pList);

    bool bRecordModified = false;
    bool bMemoModified = false;
    bool bAppended = false;
    bool bTouchedInTransaction = false;
    bool bConstraintsLoaded = false;
    bool bTpsLookedUp = false;
    std::uint32_t ulTpsOffset = 0;        // byte of the hidden transaction column (DBF), 0: the status byte
    std::list<VUK_ORDER_KEYS> orderKeys;   // stable addresses while states come and go
    std::vector<std::uint8_t> savedField;  // SaveFieldValue's copy of the field's bytes
    std::vector<std::uint8_t> defaultRecord;
    void *pRecordConstraint = nullptr;     // compiled record-level rule (owned)
    char *pszRecordConstraintMessage = nullptr;

    // The common step of a positioning reply with record number r (0: the
    // phantom record, with BOF too when bBothFlags).
    void ApplyRecord(std::uint32_t ulNew, bool bBothFlags);

    // ---- index file and order objects (vuk_index.cpp, vuk_order.cpp)
    std::vector<CINDEX_FILE *> indexFiles;
    std::vector<CINDEX_ORDER *> indexOrders;   // every order of the open files, in opening order
    std::uint32_t AddIndexFile(CINDEX_FILE *pFile);
    void RemoveIndexFile(CINDEX_FILE *pFile);
    std::uint32_t AddIndexOrder(CINDEX_ORDER *pOrder);
    void RemoveIndexOrder(CINDEX_ORDER *pOrder);
    CINDEX_ORDER *FindIndexOrder(const char *pszName) const;
    // The n-th order in opening order (5093 outside), an order by tag name (5016).
    std::uint32_t GetIndexOrderByNumber(std::uint16_t usNumber, CINDEX_ORDER **ppOrder) const;
    std::uint32_t GetIndexOrderByName(const char *pszName, CINDEX_ORDER **ppOrder) const;
    void FreeIndexObjects();
    // The key form of the table's index kind for the key evaluator.
    std::uint8_t KeyForm() const;

    // ---- filters and optimized filters (vuk_table_filter.cpp)
    std::uint32_t CompileExpression(const char *pszText, EXP_CODE **ppCode, std::uint32_t ulRole = 100);
    void FreeExpression(EXP_CODE *pCode);
    void FreeFilterObjects();
    std::uint32_t SetFilter(const char *pszText);
    std::uint32_t ClearFilter();
    std::uint32_t GetFilter(char *pucBuffer, std::uint16_t *pusLength);
    std::uint32_t RecordPassesFilter(bool *pbPasses);
    std::uint32_t SetWYX(const char *pszText, std::uint16_t usResolve, std::uint16_t usKind, std::uint32_t ulOptions);
    std::uint32_t RefreshWYX();
    std::uint32_t EvalWYX(const char *pszText, std::uint16_t *pusLevel);
    std::uint32_t ActivateWYX(bool bActive);
    std::uint32_t ClearWYX(std::uint16_t usKind);
    std::uint32_t GetWYX(char *pucBuffer, std::uint16_t *pusLength);
    std::uint32_t GetWYXCount(std::uint16_t usWhich, std::uint32_t *pulCount);
    std::uint32_t GetWYXOptLevel(std::uint16_t *pusLevel, char *pucResidual, std::uint16_t *pusLength);
    std::uint32_t IsRecordInWYX(std::uint32_t ulRecordNumber, bool *pbIn);
    std::uint32_t CustomizeWYX(std::uint16_t usOperation, const std::uint32_t *pulRecords, std::uint32_t ulCount);
    std::uint32_t MergeWYX();
    std::uint32_t AddToWYX(const char *pszText, std::uint16_t usOperation, std::uint16_t usKind);
    void NoteCursorFilterFromTop(std::uint8_t ucLevelCode, std::uint32_t ulCount);
    std::uint32_t ClearAllScopes();
    // The records the current order and the filters show: the optimized
    // filter's own count when it is exact, else counted by skipping.
    std::uint32_t CountRecords(bool bIgnoreOptimizedCount, std::uint32_t *pulCount);
    std::uint32_t vqBuildWYX(const char *pszText, std::uint16_t usKind, bool bKeep, bool bResolve,
                             std::uint32_t ulOptions, std::uint8_t *pucLevel, std::uint32_t *pulCount,
                             std::vector<char> *pResidual);
    std::uint32_t vqWYXCommand(std::uint16_t usSub, std::uint32_t ulArgument, std::uint8_t ucTarget,
                               const std::uint8_t *pucData, std::uint32_t ulData, std::uint8_t *pucByte,
                               std::uint32_t *pulValue);
    std::vector<char> filterText;           // with its NUL; empty: no filter
    EXP_CODE *pFilterCode = nullptr;
    bool bExact = false;                    // the table's exactness setting
    bool bFilterExact = false;              // recorded when the filter was set
    std::vector<char> wyxText, wyxResidual;
    std::vector<char> cursorWyxText;        // with its NUL; empty: none
    EXP_CODE *pWyxCode = nullptr;
    std::uint32_t ulWyxCount = 0;           // table filter
    std::uint32_t ulCursorWyxCount = 0;
    std::uint8_t ucWyxLevel = 3;            // 1 full, 2 partial, 3 none
    std::uint8_t ucCursorWyxLevel = 3;
    std::uint8_t ucWyxResolve = 0;
    std::uint32_t ulWyxOptions = 0;
    bool bWyxActive = false;
    bool bCursorWyxSet = false;
    bool bCursorWyxBuilt = false;
    bool bWyxCustomized = false;
    bool bWyxExact = false, bCursorWyxExact = false;

    // ---- record and memo encryption (vuk_table_cipher.cpp)
    std::uint32_t EnableEncryption(const char *pszPassword);
    std::uint32_t DisableEncryption();
    std::uint32_t EncryptTable();
    std::uint32_t DecryptTable();
    std::uint32_t IsEncryptionEnabled(bool *pbEnabled) const;
    std::uint32_t EncryptRecord(bool bMemos);
    std::uint32_t DecryptRecord(bool bMemos);
    // Dictionary tables, as their open reply is taken: an encrypted table
    // (5164 otherwise) enabled with the dictionary's table password, checked
    // against the header when one is given (5097 when it does not match).
    std::uint32_t EnableDictionaryTableEncryption(const std::uint8_t *pucHeader, const char *pszPassword);
    // The packed field list of a JXB open reply whose descriptors are
    // enciphered, deciphered in place with the table password.
    void DecipherOpenDescriptors(std::uint8_t *pucHeader, std::uint32_t ulLength, const char *pszPassword) const;
    // The record buffer deciphered in place after its status byte and record header.
    void DecipherRecordBuffer();
    bool HasFtsOrderOnMemo() const;
    // Hooks of the read and write paths: a record image that arrived is
    // deciphered when it says it is enciphered and encryption is enabled
    // (the buffer, the read-ahead run and the cache hold deciphered images);
    // a copy of the image to be sent is enciphered when enabled; memo
    // bytes at a value offset pass the memo cipher on the way in and out.
    void DecipherArrivedRecord(std::uint8_t *pucImage, std::uint32_t ulNumber);
    // ---- restricted columns (vuk_table_restrict.cpp): the fields that
    // record reads of an SQL result transfer (none: every field)
    void SetRestrictedColumns(std::vector<std::uint16_t> list);
    // Whether replies carry records packed to the listed columns.
    bool RecordsArrivePacked() const;
    // Expands ulCount packed records in place (bNumbered: each after its
    // 32-bit record number, into slots of record length + 4); the fields
    // not listed become empty.
    void ExpandRestrictedRecords(std::uint8_t *pucBuffer, std::uint32_t ulCount, bool bNumbered);
    std::vector<std::uint16_t> restrictedColumns;
    void EncipherOutgoingImage(std::uint8_t *pucImage) const;
    bool MemoBytesDeciphered() const;
    bool MemoBytesEnciphered() const;
    void MemoCipher(std::uint8_t *pucBytes, std::uint32_t ulLength, std::uint32_t ulOffset) const;
    void DropCipher();
    // A new table made from this one (copy, restructure) enciphered with
    // this table's password when this table is encrypted.
    std::uint32_t EncipherLikeSource(CTABLE *pNew) const;
    struct RC4_STATE *pstCipher = nullptr;
    char acCipherKey[21] = {};            // the key in use while a cipher state is kept (wiped with it)
    std::int8_t cMemoLoadCipher = -1;     // -1: as the flags say; 0/1 forced during a table pass

    // ---- the connection's cache of closed tables (vuk_table_cache.cpp)
    // Closes for the caller: really closes (*pbClosed, the caller destroys
    // the object) or keeps the table open on the server in its connection's
    // cache with no locks, filters or scopes, invisible to handle checks.
    std::uint32_t CloseTable(bool bForce, bool *pbClosed);
    // A cached table taken back for a new open: position, count and alias
    // as a fresh open has them.
    std::uint32_t TakeFromCache(const char *pszAlias);
    // Whether the file the server holds open is still the file at the
    // table's path (an outside program may have renamed or deleted it).
    bool ServerFileIsAtPath() const;
    // Tables the cache keeps only while their transaction is open.
    bool NeverReused() const;
    // Whether this cached table can serve an open of pNew.
    bool CacheMatches(const CTABLE &stNew) const;
    // A second table object on the same file for the same connection, with
    // the index files, filter, optimized filter and position of this one.
    std::uint32_t Clone(CTABLE **ppNew);
    std::uint16_t usCacheAge = 0;
    bool bNoCache = false;                // a table that is always closed for good

    // ---- in-memory tables (vuk_table_memory.cpp): every record lives in
    // the record cache and no request reaches the server. A memo-like field
    // holds a 32-bit reference to a value copy of the table (0 or four
    // blanks: none); references are never reused, so a stale one finds
    // nothing instead of another record's value.
    bool bInMemory = false;
    std::uint16_t usMemUseCount = 0;
    std::uint32_t ulMemCapacity = 0;      // maximum records
    struct MEM_VALUE {
        std::uint16_t usType;             // memo text, binary or image
        std::vector<std::uint8_t> bytes;
    };
    std::map<std::uint32_t, MEM_VALUE> memValues;
    std::uint32_t ulMemNextValue = 1;
    // The builder's refusal: 5042 naming it.
    static std::uint32_t MemRefuse(const char *pszBuilder);
    static std::uint32_t MemRefuseIndexOrFilter();
    std::uint32_t MemVqCreateTable(const std::uint8_t *pucImage, std::uint16_t usImageLength);
    // *pulAutoinc: the next autoincrement value of the table (from 1).
    std::uint32_t MemVqAppend(std::uint32_t *pulAutoinc);
    // Every record and memo copy goes; the capacity is free again.
    std::uint32_t MemVqZap();
    std::uint32_t MemVqGoTop();
    std::uint32_t MemGotoBottom();
    std::uint32_t MemVqGoTo(std::uint32_t ulTarget);
    std::uint32_t MemVqSkip(std::int32_t lCount, const VUK_ORDER *pOrder);
    std::uint32_t MemVqReadRecord();
    bool MemFindCachedRecord(std::uint32_t ulTarget);
    std::uint32_t FlushMemTableRecord();
    std::uint32_t MemLoadMemo(std::uint16_t usField);
    std::uint32_t MemWriteModifiedMemos();
    std::uint32_t MemPrepareUpdate();
    std::uint32_t MemSetBinary(std::uint16_t usField, std::uint16_t usType, std::uint32_t ulTotal, std::uint32_t ulOffset,
                               const std::uint8_t *pucBytes, std::uint32_t ulLength);
    std::uint32_t MemGetBinary(CCOLUMN &c, std::uint32_t ulOffset, std::uint8_t *pucBuffer, std::uint32_t *pulLength);
    std::uint32_t MemCloseTable(bool *pbClosed);
    // The value copy a memo-like field of the buffer refers to is freed.
    void MemFreeFieldCopy(std::uint16_t usField);
    std::uint32_t MemFieldReference(const CCOLUMN &c) const;
    void ReleaseMemTable();
    void ReleaseMemTableMemos();
    // Construction: the flag, one use and the connection's list (5051 when
    // the name is taken); destruction leaves the list.
    std::uint32_t MemEnterConnection(std::uint32_t ulOpt);
    void MemLeaveConnection();

private:
    void AfterPositioning();
    void ResetMemoColumns();
    void MarkChildrenPending();
    bool RecordIsCurrent();
    std::uint32_t ReadableField(std::uint16_t usField, CCOLUMN **ppColumn);
    // GetString of a column ReadableField gave.
    std::uint32_t StringOfColumn(std::uint16_t usField, CCOLUMN *c, char *pucBuffer, std::uint32_t *pulLength,
                                 std::uint16_t usTrim);
    bool ColumnReadable(const CCOLUMN &c) const;
    bool DirectText(const CCOLUMN &c) const;
    bool RecordEnciphered() const;
};
