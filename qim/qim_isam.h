// The SQL engine's storage layer: the one in-process client-API connection
// of an engine connection (QIM_ISAM_CONNECTION), the engine's view of an
// open table (QIM_ISAM_TABLE with its QIM_ISAM_COLUMN records), and the
// helpers that create and drop tables, indexes and views. Every operation
// takes the storage connection or a table of it, returns 0 or an error code
// (an engine code 2001-2014, a client-API code 5000-5999 or a server code)
// and keeps that code as the connection's last storage error.
//
// Names that a statement gives for tables, indexes and databases become
// paths; they are taken only when the file they name lies in the
// connection's own folder, the dictionary's folders or the server's
// temporary folder, and any other name answers as a table that does not
// exist (no file outside is opened, made or removed).
#pragma once
#include <cstddef>
#include <cstdint>

struct QIM_CONNECTION;
struct QIM_STATEMENT;

// Codes of the storage layer (the engine error table holds their texts).
inline constexpr std::uint16_t QIM_ERR_ISAM_ERROR = 2004;
inline constexpr std::uint16_t QIM_ERR_ISAM_MEMORY = 2008;
inline constexpr std::uint16_t QIM_ERR_ISAM_PATH_TOO_LONG = 2009;
inline constexpr std::uint16_t QIM_ERR_ISAM_TABLE_EXISTS = 2010;
inline constexpr std::uint16_t QIM_ERR_ISAM_BAD_KEY = 2011;
inline constexpr std::uint16_t QIM_ERR_ISAM_NAME_TOO_LONG = 2012;
inline constexpr std::uint16_t QIM_ERR_ISAM_BAD_ROWID = 2014;

// ---- data-type tables -----------------------------------------------------

// One SQL data type the storage offers. A 16-bit attribute of 0xFFFF means
// not applicable.
struct QIM_TYPE_INFO {
    std::uint32_t ulInUse;   // 0: not offered (catalogues skip it, CREATE TABLE does not find it)
    const char *pszTypeName;
    std::int16_t sSqlType;
    std::uint32_t ulColumnSize;
    const char *pszLiteralPrefix;
    const char *pszLiteralSuffix;
    const char *pszCreateParams;
    std::uint16_t usNullable;
    std::uint16_t usCaseSensitive;
    std::uint16_t usSearchable;
    std::uint16_t usUnsigned;
    std::uint16_t usMoney;        // fixed precision and scale
    std::uint16_t usAutoUnique;
    const char *pszLocalTypeName;
    std::uint16_t usMinScale;
    std::uint16_t usMaxScale;
};

inline constexpr std::uint16_t QIM_NA = 0xFFFF;

// The three tables: JXB free tables (24 entries), DBF free tables (23) and
// data dictionaries (25).
const QIM_TYPE_INFO *QimIsamJxbTypes(std::uint16_t *pusCount);
const QIM_TYPE_INFO *QimIsamDbfTypes(std::uint16_t *pusCount);
const QIM_TYPE_INFO *QimIsamDictionaryTypes(std::uint16_t *pusCount);

// ---- the storage connection -------------------------------------------------

inline constexpr std::size_t QIM_ISAM_USER_MAX = 63;
inline constexpr std::size_t QIM_ISAM_PATH_MAX = 255;
inline constexpr std::size_t QIM_ISAM_MESSAGE_SIZE = 512;

struct QIM_TABLE_ENTRY;

struct QIM_ISAM_CONNECTION {
    std::uint16_t usTypeCount;
    const QIM_TYPE_INFO *pstTypes;
    // Transaction behaviour: 0, 0, 0, 1, 1 at connect, never changed. The
    // capability word 0 makes the end of work over a connection's
    // statements a no-op.
    std::uint16_t usTransactionCapable;
    std::uint32_t aulTransactionBehaviour[4];
    std::int16_t sReserved;            // -1 at connect; nothing reads it
    std::uint32_t aulReserved[2];
    char aszReserved[2][32];
    std::uint16_t ausReserved[2];
    char szUserName[QIM_ISAM_USER_MAX + 1];
    char szPath[QIM_ISAM_PATH_MAX + 1];
    std::uint32_t ulLastError;
    QIM_TABLE_ENTRY *pstTableList;
    char szDefaultExtension[8];
    char *pcPasswords;                 // pairs of name and password, ended by an empty name
    // Open and create defaults.
    std::uint16_t usTableType;         // 3 JXB
    std::uint16_t usCharType;          // 1 ANSI
    std::uint16_t usLockType;          // 1
    std::uint16_t usRightsOption;      // 2
    std::uint16_t usUnset;
    std::uint16_t usMemoBlockSize;     // 0: the API's default
    std::uint16_t usOne;
    std::uint8_t aucOptionBytes[3];    // 0, 1, 0
    std::uint8_t ucDictionary;         // 1 on a data dictionary
    std::uint32_t hConnection;         // the API connection
    std::uint32_t ulLastAutoinc;
    QIM_CONNECTION *pEngineConnection;
};

// Connects the storage: ppDictionary points to the server connection's
// dictionary-connection handle (null or a zero handle: free tables). The
// message buffer of 512 characters gets the reason of a failure.
std::uint32_t QimIsamConnect(const char *pszPath, const char *pszDataSource, const std::uint32_t *phDictionary,
                             const char *pszUser, QIM_ISAM_CONNECTION **ppConnection, char *pszMessage);
void QimIsamDisconnect(QIM_ISAM_CONNECTION *pConnection);

std::uint32_t QimIsamSetTablePasswords(QIM_ISAM_CONNECTION *pConnection, const char *pcBlock,
                                       std::uint32_t ulLength);
const char *QimIsamFindTablePassword(QIM_ISAM_CONNECTION *pConnection, const char *pszTable);
std::uint32_t QimIsamCheckTableEncryption(QIM_ISAM_CONNECTION *pConnection, const char *pszTable,
                                          std::uint32_t hTable);

// The diagnostic text of the last storage error in a buffer of 512
// characters (always NUL-terminated); returns that code.
std::uint32_t QimIsamGetErrorText(QIM_ISAM_CONNECTION *pConnection, char *pszBuffer);
void QimIsamGetSqlState(char *pszState);

std::uint32_t QimIsamCommit(QIM_ISAM_CONNECTION *pConnection);
std::uint32_t QimIsamRollback(QIM_ISAM_CONNECTION *pConnection);
void QimIsamFree(void *pv, QIM_ISAM_CONNECTION *pConnection);
std::uint32_t QimIsamGetUserNumber(QIM_ISAM_CONNECTION *pConnection, std::uint32_t *pulUser);

// Path helpers.
bool QimIsamIsQualified(const char *pszName);
// pszDirectory and pszName: 261 characters each.
std::uint32_t QimIsamSplitTablePath(QIM_ISAM_CONNECTION *pConnection, const char *pszPath, char *pszDirectory,
                                    char *pszName);
std::uint32_t QimIsamMakeTablePath(const char *pszDirectory, const char *pszName, const char *pszExtension,
                                   std::size_t ulMax, char *pszOut);
// The file a table name resolves to on the connection (a '#' name as it
// is); 0, 2009, or the refusal of a name that leaves the connection's
// folders. pszOut: 261 characters.
std::uint32_t QimIsamResolveTableName(QIM_ISAM_CONNECTION *pConnection, const char *pszName, char *pszOut);
// The refusal of a name outside the connection's folders: the API's code
// for a file that does not exist, with the name as its text.
std::uint32_t QimIsamRefuseName(QIM_ISAM_CONNECTION *pConnection, const char *pszName);
// True when the file of a path would lie in the connection's folder, the
// dictionary's folders or the server's temporary folder.
bool QimIsamPathAllowed(QIM_ISAM_CONNECTION *pConnection, const char *pszPath);

// Sets the last storage error and returns the code.
std::uint32_t QimIsamSetError(QIM_ISAM_CONNECTION *pConnection, std::uint32_t ulCode);

// ---- tables -----------------------------------------------------------------

// A column name as long as a JXB field name may be: a table whose names a
// shorter record could not hold would be one that CREATE TABLE makes and no
// statement can open.
inline constexpr std::size_t QIM_ISAM_COLUMN_NAME_MAX = 128;

struct QIM_ISAM_COLUMN {
    char szName[QIM_ISAM_COLUMN_NAME_MAX + 1];
    std::int16_t sSqlType;
    std::uint8_t aucUnused1[2];
    std::uint32_t ulSize;
    std::int16_t sScale;
    std::int16_t sNullable;
    std::uint16_t usSelectivity;
    std::uint16_t usKeyPosition;
    std::uint8_t ucIndexMark;     // 0 none, 1 leading column of an order, 2 sole column of a unique order
    std::uint8_t ucPermissions;   // 255 all
    std::uint16_t usFieldType;
    std::int16_t sPropertyId;
    std::uint8_t aucUnused2[2];
    std::int32_t lMoney;
    char *pszComment;
    char *pszDefault;
};

struct QIM_ISAM_TABLE {
    char *pszName;
    QIM_ISAM_COLUMN *pstColumns;
    std::uint16_t usColumnCount;       // the last is ROWID
    char szPrimaryKey[130];
    QIM_ISAM_CONNECTION *pConnection;
    std::int16_t sReserved;            // -1 at open
    std::uint32_t aulReserved[3];
    char *pszFieldText;                // while being created
    std::uint16_t usFieldTextRoom;
    std::uint16_t usKeySegments;
    std::uint32_t ulScanStart;
    std::uint32_t hTable;
    std::uint32_t hScanOrder;
    std::uint32_t ulBackwards;
    std::uint32_t ulScoped;
    std::uint32_t ulEmpty;
    std::uint32_t hJoinOrder;
    std::uint16_t usJoinSegments;
    std::uint16_t ausJoinFields[10];
    char *pszFilterText;
    std::uint32_t ulRowLimit;
    std::uint32_t ulRowsFetched;
    std::uint32_t ulSystem;
    std::uint16_t usRequestedType;
    std::uint16_t usTableType;
    std::uint32_t ulOpenOptions;
    char acRowidPrefix[12];
    std::uint32_t ulRowidRecord;
    std::uint8_t ucCursorKind;
    void *pSystemCursor;
};

inline constexpr std::size_t QIM_ROWID_LENGTH = 18;

// Open kinds.
enum : std::uint16_t {
    QIM_ISAM_OPEN_PLAIN = 0, QIM_ISAM_OPEN_READ = 1, QIM_ISAM_OPEN_UPDATE = 2, QIM_ISAM_OPEN_INSERT = 3, QIM_ISAM_OPEN_DELETE = 4,
    QIM_ISAM_OPEN_PLAIN5 = 5
};

// C types of values read and written.
enum : std::int16_t {
    QIM_C_CHAR = 1, QIM_C_BINARY = -2, QIM_C_DOUBLE = 8, QIM_C_DATE = 9, QIM_C_TIME = 10, QIM_C_TIMESTAMP = 11
};

// The date, time and timestamp structures of the C types.
struct QIM_C_DATE_VALUE {
    std::int16_t sYear;
    std::uint16_t usMonth;
    std::uint16_t usDay;
};
struct QIM_C_TIME_VALUE {
    std::uint16_t usHour;
    std::uint16_t usMinute;
    std::uint16_t usSecond;
};
struct QIM_C_TIMESTAMP_VALUE {
    std::int16_t sYear;
    std::uint16_t usMonth;
    std::uint16_t usDay;
    std::uint16_t usHour;
    std::uint16_t usMinute;
    std::uint16_t usSecond;
    std::uint32_t ulFraction;   // nanoseconds
};

std::uint32_t QimIsamOpenTable(QIM_ISAM_CONNECTION *pConnection, const char *pszLink, const char *pszName,
                               const char *pszFile, std::uint32_t ulShared, std::uint16_t usOpenKind,
                               std::uint32_t ulAllSegments, QIM_ISAM_TABLE **ppTable, void *pAux);
std::uint32_t QimIsamOpenTableByName(QIM_ISAM_CONNECTION *pConnection, const char *pszLink, const char *pszName,
                                     std::uint32_t ulShared, std::uint16_t usOpenKind, std::uint32_t ulAllSegments,
                                     QIM_ISAM_TABLE **ppTable, void *pAux);
std::uint32_t QimIsamDescribeTable(QIM_ISAM_CONNECTION *pConnection, std::uint32_t hTable, const char *pszName,
                                   std::uint16_t usOpenKind, std::uint32_t ulAllSegments,
                                   std::uint16_t usRequestedType, QIM_ISAM_TABLE **ppTable);
std::uint32_t QimIsamCloseTable(QIM_ISAM_TABLE *pTable);
std::uint32_t QimIsamRewind(QIM_ISAM_TABLE *pTable);
std::uint32_t QimIsamRestartScan(QIM_ISAM_TABLE *pTable);
std::uint32_t QimIsamFetchNext(QIM_ISAM_TABLE *pTable);
// plLength: the value's length, -1 for NULL; psIndicator: 1 an empty DBF
// value, 2 a DBF number or date that is 0.
std::uint32_t QimIsamGetColumnData(QIM_ISAM_TABLE *pTable, std::uint16_t usColumn, std::uint32_t ulOffset,
                                   std::int16_t sCType, void *pvBuffer, std::int32_t lBufferLength,
                                   std::int32_t *plLength, std::int16_t *psIndicator);
std::uint32_t QimIsamGetColumnLength(QIM_ISAM_TABLE *pTable, std::uint16_t usColumn, std::uint32_t *pulLength);
// lLength -1 empties the field; -3 a NUL-terminated text.
std::uint32_t QimIsamSetColumnData(QIM_ISAM_TABLE *pTable, std::uint16_t usColumn, std::int16_t sCType,
                                   const void *pvValue, std::int32_t lLength);
std::uint32_t QimIsamAppendRow(QIM_STATEMENT *pStatement, QIM_ISAM_TABLE *pTable);
std::uint32_t QimIsamWriteRow(QIM_ISAM_TABLE *pTable);
std::uint32_t QimIsamDeleteRow(QIM_ISAM_TABLE *pTable);
std::uint32_t QimIsamGetRowCount(QIM_ISAM_TABLE *pTable, std::uint32_t *pulCount);
std::uint32_t QimIsamGetBookmark(QIM_ISAM_TABLE *pTable, std::uint32_t *pulBookmark);
std::uint32_t QimIsamGotoBookmark(QIM_ISAM_TABLE *pTable, std::uint32_t ulBookmark);
const QIM_TYPE_INFO *QimIsamFindColumnTypeInfo(QIM_ISAM_TABLE *pTable, std::uint16_t usColumn);
std::uint32_t QimIsamDecodeRowid(QIM_ISAM_TABLE *pTable, const char *pcValue, std::uint32_t ulLength,
                                 std::uint32_t *pulRecord);
// The 18-character ROWID of a record (no NUL).
void QimIsamMakeRowid(const char *pcPrefix, std::uint32_t ulRecord, char *pcOut);

// ---- data definition --------------------------------------------------------

std::uint32_t QimTextBufferInit(char **ppBuffer, std::uint16_t usCapacity);
std::uint32_t QimIsamBeginCreateTable(QIM_ISAM_CONNECTION *pConnection, const char *pszName,
                                      QIM_ISAM_TABLE **ppTable);
std::uint32_t QimIsamAddFieldDefinition(QIM_ISAM_TABLE *pTable, const char *pszColumn, const QIM_TYPE_INFO *pType,
                                        std::uint32_t ulLength, std::uint32_t ulDecimals);
// pszFileName: 261 characters or null.
std::uint32_t QimIsamFinishCreateTable(QIM_ISAM_TABLE *pTable, std::uint32_t ulFreeTable, std::uint32_t ulDictionary,
                                       char *pszFileName, std::uint16_t *pusLength);
std::uint32_t QimIsamDropTable(QIM_ISAM_TABLE *pTable);
std::uint32_t QimIsamAddView(QIM_ISAM_CONNECTION *pConnection, const char *pszView, const char *pszStatement);
std::uint32_t QimIsamDropView(QIM_ISAM_CONNECTION *pConnection, const char *pszView);
// Columns are 0-based column indexes; one beyond the table's columns names
// an expression, which this layer cannot write (2011). pucMarks: one byte a
// column or null.
std::uint32_t QimIsamBuildKeyExpression(QIM_ISAM_TABLE *pTable, std::uint32_t ulValidate, std::uint16_t usCount,
                                        const std::uint16_t *pusColumns, const std::uint8_t *pucDescending,
                                        char *pszBuffer, std::size_t ulBufferSize, std::uint32_t *pulAllDescending,
                                        std::uint8_t *pucMarks);
std::uint32_t QimIsamCheckIndexRights(QIM_ISAM_TABLE *pTable, const char *pszFile, const char *pszTag);
std::uint32_t QimIsamCreateIndex(QIM_ISAM_TABLE *pTable, const char *pszFile, const char *pszTag,
                                 std::uint32_t ulPageSize, std::uint32_t ulUnique, std::uint16_t usCount,
                                 const std::uint16_t *pusColumns, const std::uint8_t *pucDescending);
// The word lists of a full-text order, each with its use-default flag.
struct QIM_FTS_LISTS {
    std::uint16_t usDefaultDelimiters;
    const char *pszDelimiters;
    std::uint16_t usDefaultNoise;
    const char *pszNoise;
    std::uint16_t usDefaultDrop;
    const char *pszDrop;
    std::uint16_t usDefaultConditional;
    const char *pszConditional;
};
// aulFlags: the four option flags of the statement, in order.
std::uint32_t QimIsamCreateFtsIndex(QIM_ISAM_TABLE *pTable, const char *pszFile, const char *pszTag,
                                    std::uint16_t usColumn, std::uint32_t ulPageSize, std::uint32_t ulMinWord,
                                    std::uint32_t ulMaxWord, const QIM_FTS_LISTS &stLists,
                                    const std::uint32_t aulFlags[4]);
std::uint32_t QimIsamDropIndex(QIM_ISAM_TABLE *pTable, const char *pszTag);
