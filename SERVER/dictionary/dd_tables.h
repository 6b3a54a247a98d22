// Tables of a database as dictionary objects: a Table row with one Field row
// per column, and below it the table's Index (index file) and Key (index
// order) rows and its Trigger rows.
//
// Table row:  slot 1 path relative to the dictionary's folder, 2 auto-create
//             (set and empty: off), 3 record validation expression, 4 its
//             message, 5 field count, 6 referential-integrity graph id,
//             7 stored value, 8 memo block size, 9 default index name,
//             10 trigger kinds present, 11 trigger options by event,
//             20 user-defined value; Info1 the type (0 JXB, -1 CDX, -2 NTX)
//             or, for a JXB table, the primary key's Key id; Info2 bit 0
//             encrypted, bit 1 OEM, bits 2 and 3 the permission level.
// Field row:  slot 1 default value, 2 may-be-NULL (set and empty: not
//             NULL), 3 minimum, 4 maximum, 5 validation message, 6 type,
//             length and decimals (three u16), 20 user-defined value; Info1
//             the field number from 1.
//
// Every stored path is relative to the folder of the dictionary file and
// must resolve inside the server's data roots: a path that leads out of
// them is refused where it is stored and where it is used.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class CDICTIONARY;
class CTABLE;

enum : std::uint16_t {
    DD_TABLE_PATH = 1, DD_TABLE_AUTO_CREATE = 2, DD_TABLE_VALIDATION = 3, DD_TABLE_VALIDATION_MSG = 4,
    DD_TABLE_FIELD_COUNT = 5, DD_TABLE_RI_GRAPH = 6, DD_TABLE_STORED = 7, DD_TABLE_MEMO_BLOCK = 8,
    DD_TABLE_DEFAULT_INDEX = 9, DD_TABLE_TRIGGER_KINDS = 10, DD_TABLE_TRIGGER_OPTIONS = 11,
    DD_OBJECT_USER_VALUE = 20
};
enum : std::uint16_t {
    DD_FIELD_DEFAULT = 1, DD_FIELD_NULL = 2, DD_FIELD_MIN = 3, DD_FIELD_MAX = 4, DD_FIELD_MSG = 5,
    DD_FIELD_DESCRIPTOR = 6
};
// Info2 bits of a Table row.
enum : std::int32_t {
    DD_TABLE_ENCRYPTED = 0x1, DD_TABLE_OEM = 0x2, DD_TABLE_LEVEL_1 = 0x4, DD_TABLE_LEVEL_3 = 0x8
};
// Info1 of a Table row for the DBF types.
inline constexpr std::int32_t DD_TABLE_TYPE_CDX = -1;
inline constexpr std::int32_t DD_TABLE_TYPE_NTX = -2;
// Table types of the open settings (the engine's numbers) and of a view.
inline constexpr std::uint16_t DD_OPEN_TYPE_VIEW = 255;

// Property ids of tables and fields.
enum : std::uint16_t {
    DD_P_COMMENT = 1, DD_P_USER_VALUE = 3,
    DD_P_TABLE_VALIDATION = 200, DD_P_TABLE_VALIDATION_MSG = 201, DD_P_TABLE_PRIMARY_KEY = 202,
    DD_P_TABLE_AUTO_CREATE = 203, DD_P_TABLE_TYPE = 204, DD_P_TABLE_FULL_PATH = 205, DD_P_TABLE_FIELD_COUNT = 206,
    DD_P_TABLE_RI_GRAPH = 207, DD_P_TABLE_ID = 208, DD_P_TABLE_STORED = 209, DD_P_TABLE_RI_PARENT = 210,
    DD_P_TABLE_RELATIVE_PATH = 211, DD_P_TABLE_CHAR_TYPE = 212, DD_P_TABLE_DEFAULT_INDEX = 213,
    DD_P_TABLE_ENCRYPTION = 214, DD_P_TABLE_MEMO_BLOCK = 215, DD_P_TABLE_PERMISSION_LEVEL = 216,
    DD_P_TABLE_TRIGGER_KINDS = 217, DD_P_TABLE_TRIGGER_OPTIONS = 218,
    DD_P_FIELD_DEFAULT = 300, DD_P_FIELD_CAN_BE_NULL = 301, DD_P_FIELD_MIN = 302, DD_P_FIELD_MAX = 303,
    DD_P_FIELD_MSG = 304, DD_P_FIELD_DESCRIPTOR = 305, DD_P_FIELD_TYPE = 306, DD_P_FIELD_LENGTH = 307,
    DD_P_FIELD_DECIMALS = 308, DD_P_FIELD_NUMBER = 309,
    DD_P_TABLE_INFO2 = 6913, DD_P_FIELD_RENAME = 6914,
    DD_P_VIEW_TEXT = 700, DD_P_VIEW_LENGTH = 701,
    DD_P_PROC_INPUT = 800, DD_P_PROC_OUTPUT = 801, DD_P_PROC_LIBRARY = 802, DD_P_PROC_FUNCTION = 803,
    DD_P_PROC_KIND = 804, DD_P_PROC_CAN_EXECUTE = 6910,
    DD_P_LINK_PATH = 1300, DD_P_LINK_OPTIONS = 1301, DD_P_LINK_USER = 1302, DD_P_LINK_PASSWORD = 6909,
    DD_P_TRIG_TABLE_ID = 1400, DD_P_TRIG_EVENT = 1401, DD_P_TRIG_TYPE = 1402, DD_P_TRIG_CONTAINER_TYPE = 1403,
    DD_P_TRIG_CONTAINER = 1404, DD_P_TRIG_FUNCTION = 1405, DD_P_TRIG_PRIORITY = 1406, DD_P_TRIG_OPTIONS = 1407,
    DD_P_TRIG_TABLE_NAME = 1408
};

// Validation options of the Set methods that install a rule.
enum : std::uint16_t {
    DD_VALIDATE_SYNTAX = 0, DD_VALIDATE_DELETE = 1, DD_VALIDATE_NEW_FAIL = 2, DD_VALIDATE_APPEND_FAIL = 3,
    DD_VALIDATE_REFUSE = 4
};

// Open settings of a dictionary table (what GetTableOpenOptions answers).
struct DD_OPEN_SETTINGS {
    // in
    std::uint32_t ulRightsRequested = 0;
    bool bColumns = false;              // column rights asked
    std::uint16_t usColumnRoom = 0;
    bool bWantPassword = false;
    // out
    std::string strPath;
    std::uint16_t usType = 0;           // 1 NTX, 2 CDX, 3 JXB, 255 view
    std::uint32_t ulFlags = 0;          // Info2
    const char *pszPassword = nullptr;  // the table-encryption password of an encrypted table
    std::uint32_t ulTableId = 0;
    std::uint32_t ulGraph = 0;
    std::uint32_t ulRightsMissing = 0;
    std::vector<std::uint8_t> columns;  // one rights byte per column (empty: all granted)
    std::uint32_t ulTriggerKinds = 0;
    std::uint32_t ulTriggerOptions = 0;
    std::string strAlias;
};

// The object argument of a Get method: a name of a top-level object of the
// kind, or for a negative id (made positive) the object id in the
// pointer's place. 5021 with pszBadName, 5132 with pszNotFound.
std::uint32_t DdResolveObjectArgument(CDICTIONARY &d, const char *pszName, std::uint16_t *pusId, const char *pszType,
                                      const char *pszBadName, const char *pszNotFound, std::uint32_t *pulId);

// The slot 6 value of a column: type, length and decimals.
void DdFieldDescriptor(std::uint16_t usType, std::uint16_t usLength, std::uint16_t usDecimals, std::uint8_t *puc6);

// One growable buffer of constraint records: u16 field number (0: the
// table), u16 property id, u16 length, the value.
void DdAppendConstraint(std::vector<std::uint8_t> &v, std::uint16_t usField, std::uint16_t usId,
                        const std::uint8_t *pucValue, std::uint16_t usLength);

// Every separator of the path becomes the first separator kind found in it.
void DdUnifySeparators(char *pszPath);

// A table-encryption password kept by a dictionary object: wiped when the
// object goes.
struct DD_SECRET {
    char ac[21] = {};
    operator char *() { return ac; }
    ~DD_SECRET();
};

// Closes and deletes a table object when it leaves scope.
struct DD_TABLE_HOLD {
    CTABLE *t = nullptr;
    ~DD_TABLE_HOLD();
};

// The dictionaries a dictionary opened through its links (owned: closed
// with it).
struct DD_LINK_LIST {
    std::vector<CDICTIONARY *> v;
    ~DD_LINK_LIST();
};
// A linked dictionary that goes leaves its owner's list.
void DdLeaveLinkOwner(CDICTIONARY *d);

// Trigger kinds (dd_trigger_objects.cpp): the bit of a type and event in a
// table's trigger kinds, and the two refusals of a new trigger's bit.
std::uint32_t DdTriggerKindBit(std::uint32_t ulType, std::uint32_t ulEvent);
bool DdTriggerTimingConflict(std::uint32_t ulKinds, std::uint32_t ulBit);
bool DdSecondInsteadOf(std::uint32_t ulKinds, std::uint32_t ulBit);

// Releases a dictionary row lock when it leaves scope.
struct DD_ROW_LOCK {
    CDICTIONARY &d;
    std::uint32_t ulRecord = 0;
    ~DD_ROW_LOCK();
};

// The dictionary a table object was opened through: a linked one, or the
// connection's own (NULL for a table of none).
CDICTIONARY *DdDictionaryOfTable(const CTABLE &t);

// Whether the rights checks of the dictionary are off: its own suspension,
// or bit 0 of the flags byte of its connection's own dictionary.
bool DdChecksSuspended(const CDICTIONARY &d);
// A table object the server opened by the name (request 97 in process):
// the dictionary that answered, a linked one for a link-form name.
void DdNoteOpenedByName(const CTABLE &t, const char *pszName);

// The constraint block of a table opened through a dictionary (the table
// object's constraint query): 5138 when the table has no rules, or when it
// is not a dictionary table.
std::uint32_t DdQueryTableConstraints(CTABLE &t, std::vector<std::uint8_t> *pBlock);
