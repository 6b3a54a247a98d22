// Parse-tree nodes of the SQL engine.
//
// All nodes of one statement live in one growable array; nodes name each other
// by index (-1 = none), so an index stays valid when the array moves. Node 0 is
// the root and at the same time the array's header (capacity, last index, the
// text pool). Every text of the tree (names, constants, number texts) lives in
// the statement's text pool: a chain of blocks released with the array. A text
// field that holds no text is a null pointer.
//
// After any allocation (QimAllocNode, QimAllocNodeText) the array may have
// moved: callers re-read the base and never keep a node address across one.
#pragma once
#include <cstddef>
#include <cstdint>

using QIM_INDEX = std::int32_t;
inline constexpr QIM_INDEX QIM_NO_NODE = -1;

// Engine data types of a node's value.
inline constexpr std::int16_t TYPE_UNKNOWN = 0;
inline constexpr std::int16_t TYPE_CHAR = 1;
inline constexpr std::int16_t TYPE_NUMERIC = 2;
inline constexpr std::int16_t TYPE_INTEGER = 4;
inline constexpr std::int16_t TYPE_DOUBLE = 8;
inline constexpr std::int16_t TYPE_DATE = 9;
inline constexpr std::int16_t TYPE_TIME = 10;
inline constexpr std::int16_t TYPE_TIMESTAMP = 11;
inline constexpr std::int16_t TYPE_BINARY = -2;
inline constexpr std::int16_t NO_SCALE = -1;

// ODBC SQL type codes.
inline constexpr std::int16_t SQL_CHAR = 1;
inline constexpr std::int16_t SQL_NUMERIC = 2;
inline constexpr std::int16_t SQL_DECIMAL = 3;
inline constexpr std::int16_t SQL_INTEGER = 4;
inline constexpr std::int16_t SQL_SMALLINT = 5;
inline constexpr std::int16_t SQL_FLOAT = 6;
inline constexpr std::int16_t SQL_REAL = 7;
inline constexpr std::int16_t SQL_DOUBLE = 8;
inline constexpr std::int16_t SQL_DATE = 9;
inline constexpr std::int16_t SQL_TIME = 10;
inline constexpr std::int16_t SQL_TIMESTAMP = 11;
inline constexpr std::int16_t SQL_VARCHAR = 12;
inline constexpr std::int16_t SQL_TYPE_DATE = 91;
inline constexpr std::int16_t SQL_TYPE_TIME = 92;
inline constexpr std::int16_t SQL_TYPE_TIMESTAMP = 93;
inline constexpr std::int16_t SQL_BIT = -7;
inline constexpr std::int16_t SQL_TINYINT = -6;
inline constexpr std::int16_t SQL_BIGINT = -5;
inline constexpr std::int16_t SQL_LONGVARBINARY = -4;
inline constexpr std::int16_t SQL_VARBINARY = -3;
inline constexpr std::int16_t SQL_BINARY = -2;
inline constexpr std::int16_t SQL_LONGVARCHAR = -1;

enum QIM_NODE_TYPE : std::uint16_t {
    NODE_TYPE_NONE = 0,
    NODE_TYPE_ROOT = 1,
    NODE_TYPE_CREATE = 2,
    NODE_TYPE_DROP = 3,
    NODE_TYPE_SELECT = 4,
    NODE_TYPE_INSERT = 5,
    NODE_TYPE_DELETE = 6,
    NODE_TYPE_UPDATE = 7,
    NODE_TYPE_PASSTHROUGH = 8,
    NODE_TYPE_TABLES = 9,
    NODE_TYPE_VALUES = 10,
    NODE_TYPE_COLUMNS = 11,
    NODE_TYPE_SORTCOLUMNS = 12,
    NODE_TYPE_GROUPBYCOLUMNS = 13,
    NODE_TYPE_UPDATEVALUES = 14,
    NODE_TYPE_CREATECOLS = 15,
    NODE_TYPE_BOOLEAN = 16,
    NODE_TYPE_COMPARISON = 17,
    NODE_TYPE_ALGEBRAIC = 18,
    NODE_TYPE_AGGREGATE = 19,
    NODE_TYPE_TABLE = 20,
    NODE_TYPE_COLUMN = 21,
    NODE_TYPE_STRING = 22,
    NODE_TYPE_NUMERIC = 23,
    NODE_TYPE_PARAMETER = 24,
    NODE_TYPE_USER = 25,
    NODE_TYPE_NULL = 26,
    NODE_TYPE_DATE = 27,
    NODE_TYPE_TIME = 28,
    NODE_TYPE_TIMESTAMP = 29,
    NODE_TYPE_CREATEINDEX = 30,
    NODE_TYPE_DROPINDEX = 31,
    NODE_TYPE_SCALAR = 32,
    NODE_TYPE_UNION = 33,
    NODE_TYPE_ALTER = 34,
    NODE_TYPE_ALTER_COLUMN = 35,
    NODE_TYPE_CREATEVIEW = 36,
    NODE_TYPE_DROPVIEW = 37,
    NODE_TYPE_CREATEPROCEDURE = 38,
    NODE_TYPE_EXECUTEPROCEDURE = 39,
    NODE_TYPE_DROPPROCEDURE = 40,
    NODE_TYPE_DEFAULT = 41,
    NODE_TYPE_CREATEDATABASE = 42,
    NODE_TYPE_GRANT = 43,
    NODE_TYPE_ALLCOLUMNS = 44,
    NODE_TYPE_TRANSACTION = 45,
    NODE_TYPE_SETTRANSACTION = 46,
    NODE_TYPE_CREATETRIGGER = 47,
    NODE_TYPE_DROPTRIGGER = 48,
    NODE_TYPE_PERMISSION = 49,
};
inline constexpr std::uint16_t NODE_TYPE_LAST = NODE_TYPE_PERMISSION;

// Operators of comparison, arithmetic and boolean nodes.
enum : std::uint16_t {
    OP_EQ = 1, OP_NE = 2, OP_LE = 3, OP_LT = 4, OP_GE = 5, OP_GT = 6,
    OP_BETWEEN = 7, OP_NOTBETWEEN = 8, OP_IN = 9, OP_NOTIN = 10, OP_LIKE = 11, OP_NOTLIKE = 12,
    OP_NEG = 13, OP_PLUS = 14, OP_MINUS = 15, OP_TIMES = 16, OP_DIVIDEDBY = 17,
    OP_NOT = 18, OP_AND = 19, OP_OR = 20, OP_EXISTS = 21, OP_POS = 22,
};

// Quantifiers of comparison nodes.
enum : std::uint16_t { SELECT_NOTSELECT = 0, SELECT_ALL = 1, SELECT_ANY = 2, SELECT_ONE = 3, SELECT_EXISTS = 4 };

// Aggregate kinds.
enum : std::uint16_t { AGG_AVG = 1, AGG_COUNT = 2, AGG_MAX = 3, AGG_MIN = 4, AGG_SUM = 5 };

// Collations of a node.
inline constexpr std::uint16_t JEX_DEFAULT_CS = 0;
inline constexpr std::uint16_t JEX_DEFAULT_CI = 1;

struct QIM_NODE;

struct QIM_DATE_VALUE {
    std::int16_t sYear;
    std::uint16_t usMonth, usDay;
};
struct QIM_TIME_VALUE {
    std::uint16_t usHour, usMinute, usSecond;
};
struct QIM_TIMESTAMP_VALUE {
    std::int16_t sYear;
    std::uint16_t usMonth, usDay, usHour, usMinute, usSecond;
    std::uint32_t ulFraction;
};

// Kind-specific fields. "Working" fields belong to later stages; the parser
// only gives them their initial values (QimAllocNode does).
struct QIM_ROOT_FIELDS {
    void *pConnection;
    QIM_NODE *pArray;
    std::int32_t lCapacity;
    std::int32_t lLastUsed;
    char *pCurrentBlock;
    std::int32_t lBlockSize;
    std::int32_t lBlockUsed;  // index of the last used byte of the current block, -1 at start
    QIM_INDEX sql;
    QIM_INDEX lFirstParameter;
    std::int32_t alWork[2];
};
struct QIM_SELECT_FIELDS {
    QIM_INDEX Values;  // -1 for *
    QIM_INDEX Tables;
    std::int32_t lWorkRows, lCurrentRow, lEnclosing;
    void *pWorkFile;
    void *pGroupRow;
    std::int32_t DISTINCT;
    QIM_INDEX Predicate, Groupbycolumns, Having, Sortcolumns;
    std::int32_t lRecnoPosition, lSortSpec, lRowLength, lAggregates, lGroupKeyLength, lDistinctSortSpec;
    std::int32_t alFlags[6];
    std::int32_t lNextUnionMember;
    QIM_INDEX lUnion;
    std::uint16_t usOptions;
    std::int32_t alWork[3];
    std::int32_t lSelectStar;
};
struct QIM_UNION_FIELDS {
    QIM_INDEX Left, Right, Parent;
    std::int32_t lRemoveDuplicates;
};
struct QIM_INSERT_FIELDS {
    QIM_INDEX Table, Columns, Values;
    std::int32_t lNoColumnList;
};
struct QIM_DELETE_FIELDS {
    QIM_INDEX Table, Predicate;
};
struct QIM_UPDATE_FIELDS {
    QIM_INDEX Table, Updatevalues, From, Predicate;
};
struct QIM_TABLES_FIELDS {
    QIM_INDEX Table, Next;
    std::int32_t alWork[3];
};
struct QIM_VALUES_FIELDS {
    QIM_INDEX Value;
    char *Alias;
    QIM_INDEX Next;
};
struct QIM_COLUMNS_FIELDS {
    QIM_INDEX Column, Next;
};
struct QIM_SORTCOLUMNS_FIELDS {
    QIM_INDEX Column;
    std::int32_t lDesc;
    QIM_INDEX Next;
    std::uint16_t usWork;
    std::int32_t lWork;
};
struct QIM_UPDATEVALUES_FIELDS {
    QIM_INDEX Column, Value, Next;
};
struct QIM_BOOLEAN_FIELDS {
    std::uint16_t usOperator;
    QIM_INDEX Left, Right;
    std::uint16_t usWork;
    std::int32_t alWork[2];
};
struct QIM_COMPARISON_FIELDS {
    std::uint16_t usOperator, usQuantifier;
    QIM_INDEX Left, Right, Right2;
    std::uint16_t usWork;
    std::int32_t lWork;
    std::int32_t alWork[5];
};
struct QIM_ALGEBRAIC_FIELDS {
    std::uint16_t usOperator;
    QIM_INDEX Left, Right;
    std::int32_t alWork[13];
};
struct QIM_AGGREGATE_FIELDS {
    std::uint16_t usKind;
    QIM_INDEX Expression;
    std::int32_t alWork[8];
    std::int64_t llWork;
    std::int32_t alWork2[2];
    std::int32_t lDistinct;
    std::int32_t alWork3[3];
};
struct QIM_SCALAR_FIELDS {
    char *Name;
    QIM_INDEX Arguments;
    std::uint16_t ausWork[2];
    std::uint8_t ucWork;
    std::int32_t alWork[10];
    std::uint16_t usTrimMode;
};
struct QIM_TABLE_FIELDS {
    char *Name, *Alias, *Qualifier;
    QIM_INDEX OuterJoinFromTables, OuterJoinPredicate;
    void *pStorageTable;
    std::uint16_t usRestrictions;
    std::int32_t lJoinRestrictions;
    std::uint16_t ausWork[2];
    std::int32_t alWork[3];
    std::uint16_t ausWork2[2];
    std::int32_t alWork2[2];
    std::uint8_t ucWork;
    std::int32_t lNullRow, lNoMatchYet;
    QIM_INDEX InnerJoinPlaceholder, DerivedQuery;
    char *DerivedText;
    std::int64_t allProgress[2];
    std::int32_t alWork3[2];
};
struct QIM_COLUMN_FIELDS {
    char *Tablealias, *Column;
    std::int32_t lWork1;
    std::uint16_t usWork;
    std::int32_t alWork[9];
};
struct QIM_STRING_FIELDS {
    char *Value;
    std::int32_t alWork[8];
};
struct QIM_NUMERIC_FIELDS {
    double dValue;
    char *Numeric;
    std::int32_t alWork[7];
};
struct QIM_PARAMETER_FIELDS {
    std::uint16_t Id;
    QIM_INDEX Next;
    std::int32_t alWork[5];
};
struct QIM_USER_FIELDS {
    std::int32_t alWork[8];
};
struct QIM_NULL_FIELDS {
    std::int32_t lFiller;  // 1 for the placeholders CASE and IIF put into their argument lists
};
struct QIM_DATETIME_FIELDS {
    union {
        QIM_DATE_VALUE stDate;
        QIM_TIME_VALUE stTime;
        QIM_TIMESTAMP_VALUE stTimestamp;
    };
    std::int32_t alWork[6];
};
struct QIM_ALLCOLUMNS_FIELDS {
    char *Alias;  // null for a bare *
    std::int32_t lWork;
};
struct QIM_CREATE_FIELDS {
    char *Table;
    QIM_INDEX Columns, PrimaryKey;
    std::int32_t lFreeTable, lInDatabase;
};
struct QIM_CREATECOLS_FIELDS {
    char *Name, *Type;
    std::uint16_t Params;
    std::int32_t Param1, Param2;
    QIM_INDEX Next;
    char *Default, *Minimum, *Maximum, *ErrorMessage;
    std::int32_t lNotNull, lOutput;
    std::uint16_t usWork;
};
// Word lists of a full-text index, in this order.
enum { QIM_FTS_DELIMITERS = 0, QIM_FTS_DROPCHARS = 1, QIM_FTS_NOISE = 2, QIM_FTS_CONDITIONALS = 3 };
struct QIM_CREATEINDEX_FIELDS {
    char *Index;
    QIM_INDEX Table, Columns;
    std::int32_t Unique;
    std::int32_t lPageSize;
    char *IndexFile;
    std::int32_t lContent, lMinWord, lMaxWord;
    struct {
        std::int32_t lAddToDefaults;
        char *Text;
    } astLists[4];
    std::int32_t lNotMaintained, lCaseSensitive, lKeepScore, lProtectNumbers;
};
struct QIM_DROP_FIELDS {
    char *Table;
    std::uint8_t ucFromDatabase, ucDeleteFiles;
};
struct QIM_DROPINDEX_FIELDS {
    char *Index;
    QIM_INDEX Table;
};
struct QIM_ALTER_FIELDS {
    char *Table;
    QIM_INDEX FirstChange;
    std::int32_t lDropPrimaryKey;
};
// Actions of an ALTER TABLE change.
enum { QIM_ALTER_ADD = 1, QIM_ALTER_ALTER = 2, QIM_ALTER_DROP = 3 };
// Constraints ALTER ... DROP removes, in this order.
enum { QIM_DROP_DEFAULT = 0, QIM_DROP_MINIMUM = 1, QIM_DROP_MAXIMUM = 2, QIM_DROP_ERROR_MESSAGE = 3, QIM_DROP_NOT_NULL = 4 };
struct QIM_ALTER_COLUMN_FIELDS {
    QIM_INDEX Definition;
    char *Column;
    std::int32_t lAction;
    QIM_INDEX Next;
    std::int32_t alDrop[5];
};
struct QIM_VIEW_FIELDS {
    char *View;
    QIM_INDEX Statement;
    char *ViewText;
};
struct QIM_CREATEPROCEDURE_FIELDS {
    char *Name;
    QIM_INDEX Parameters;
    char *Function, *Library;
    std::int32_t lCom;
};
struct QIM_EXECUTEPROCEDURE_FIELDS {
    char *Name;
    std::int32_t lWork0, lWork1;
    QIM_INDEX ParameterRow;
};
struct QIM_NAME_FIELDS {  // DROP VIEW, DROP PROCEDURE, DROP TRIGGER
    char *Name;
};
struct QIM_CREATEDATABASE_FIELDS {
    char *Name, *Password, *Description;
    std::int32_t lEncrypt;
};
struct QIM_GRANT_FIELDS {
    char *Object, *Grantee;
    std::int32_t lGrant;
    QIM_INDEX Permissions;
    std::int32_t lGrantOption;
};
// Rights of a permission.
enum : std::int32_t {
    QIM_RIGHT_SELECT = 1, QIM_RIGHT_UPDATE = 2, QIM_RIGHT_EXECUTE = 4, QIM_RIGHT_INHERIT = 8, QIM_RIGHT_INSERT = 16,
    QIM_RIGHT_DELETE = 32, QIM_RIGHT_ACCESS = 64, QIM_RIGHT_CREATE = 128, QIM_RIGHT_ALTER = 256, QIM_RIGHT_DROP = 512,
    QIM_RIGHT_ALL = -1,
};
// Object kinds of a permission.
enum : std::uint16_t {
    QIM_OBJECT_NONE = 0, QIM_OBJECT_TABLE = 1, QIM_OBJECT_COLUMN = 4, QIM_OBJECT_VIEW = 6, QIM_OBJECT_USER = 8,
    QIM_OBJECT_USER_GROUP = 9, QIM_OBJECT_PROCEDURE = 10, QIM_OBJECT_DATABASE = 11, QIM_OBJECT_LINK = 12,
};
struct QIM_PERMISSION_FIELDS {
    std::int32_t lRights;
    char *Column;
    std::uint16_t usObjectKind;
};
struct QIM_TRANSACTION_FIELDS {
    std::uint16_t usAction;  // 1 BEGIN, 2 COMMIT, 3 ROLLBACK
};
struct QIM_SETTRANSACTION_FIELDS {
    std::int32_t lMode;  // 0 AUTOCOMMIT_ON, 1 AUTOCOMMIT_OFF, 2 EXPLICIT
};
struct QIM_CREATETRIGGER_FIELDS {
    char *Name, *Function, *Container, *Table, *Timing, *Event, *ContainerWord;
    std::int32_t lPriority, lPassValues, lPassMemos, lUseTransaction;
};

struct QIM_NODE {
    std::uint16_t NodeType;
    std::int16_t DataType;
    std::int16_t SqlType;
    std::int32_t Precision;
    std::int16_t Scale;
    std::int32_t NullFlag;
    std::int32_t EmptyFlag;
    std::int32_t MoneyFlag;
    const char *TextPosition;
    std::uint16_t CollationLevel;
    std::uint16_t CollationId;
    std::uint8_t ExplicitCollation;
    alignas(8) unsigned char Result[16];
    union {
        QIM_ROOT_FIELDS root;
        QIM_SELECT_FIELDS select;
        QIM_UNION_FIELDS unionq;
        QIM_INSERT_FIELDS insert;
        QIM_DELETE_FIELDS del;
        QIM_UPDATE_FIELDS update;
        QIM_TABLES_FIELDS tables;
        QIM_VALUES_FIELDS values;
        QIM_COLUMNS_FIELDS columns;  // also GROUPBYCOLUMNS
        QIM_SORTCOLUMNS_FIELDS sort;
        QIM_UPDATEVALUES_FIELDS updatevalues;
        QIM_BOOLEAN_FIELDS boolean;
        QIM_COMPARISON_FIELDS comparison;
        QIM_ALGEBRAIC_FIELDS algebraic;
        QIM_AGGREGATE_FIELDS aggregate;
        QIM_SCALAR_FIELDS scalar;
        QIM_TABLE_FIELDS table;
        QIM_COLUMN_FIELDS column;
        QIM_STRING_FIELDS string;
        QIM_NUMERIC_FIELDS numeric;
        QIM_PARAMETER_FIELDS parameter;
        QIM_USER_FIELDS user;
        QIM_NULL_FIELDS null;
        QIM_DATETIME_FIELDS datetime;
        QIM_ALLCOLUMNS_FIELDS allcolumns;
        QIM_CREATE_FIELDS create;
        QIM_CREATECOLS_FIELDS createcols;
        QIM_CREATEINDEX_FIELDS createindex;
        QIM_DROP_FIELDS drop;
        QIM_DROPINDEX_FIELDS dropindex;
        QIM_ALTER_FIELDS alter;
        QIM_ALTER_COLUMN_FIELDS altercolumn;
        QIM_VIEW_FIELDS view;  // CREATE VIEW; DROP VIEW uses View only
        QIM_CREATEPROCEDURE_FIELDS createprocedure;
        QIM_EXECUTEPROCEDURE_FIELDS executeprocedure;
        QIM_NAME_FIELDS name;
        QIM_CREATEDATABASE_FIELDS createdatabase;
        QIM_GRANT_FIELDS grant;
        QIM_PERMISSION_FIELDS permission;
        QIM_TRANSACTION_FIELDS transaction;
        QIM_SETTRANSACTION_FIELDS settransaction;
        QIM_CREATETRIGGER_FIELDS createtrigger;
    } u;
};

inline constexpr std::int32_t QIM_NODES_AT_START = 16;
inline constexpr std::size_t QIM_POOL_BLOCK_SIZE = 65536;
inline constexpr std::size_t QIM_POOL_OWN_BLOCK_ABOVE = 32767;

// A new array with node 0 as its root (capacity 16, no text, sql -1); null
// when memory runs out.
QIM_NODE *QimNewNodeArray(void *pConnection);

// Appends a node of the kind with the initial values of its fields; the
// array reference follows the array when it grows. -1 when memory runs out.
QIM_INDEX QimAllocNode(QIM_NODE **ppArray, std::uint16_t usKind);

// Pool room for ulBytes (texts include their NUL); null when memory runs out.
char *QimAllocNodeText(QIM_NODE **ppArray, std::size_t ulBytes);
// A NUL-terminated copy in the pool, of a whole text or of ulLength bytes.
char *QimCopyNodeText(QIM_NODE **ppArray, const char *pszText);
char *QimCopyNodeText(QIM_NODE **ppArray, const char *pText, std::size_t ulLength);

struct QIM_STATEMENT;
// Releases a tree (its pool blocks, then the array); null is no error.
void QimFreeNodes(QIM_STATEMENT *pStatement, QIM_NODE *pArray);

// Kind names as the trace prints them ("NODE_TYPE_SELECT"); "NODE_TYPE_???"
// for an unknown kind.
const char *QimNodeTypeName(std::uint16_t usKind);
