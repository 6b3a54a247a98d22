// Rights of users and groups on dictionary objects.
//
// A Permission row (Parent ID = the grantee, Object Name = the object id as
// "%08X", Info1 = the object id) holds in its 8-slot list:
//   slot 2  u32 granted rights          (unset: 8 for a user, i.e. INHERIT)
//   slot 3  column bytes of slot 2      (one per field; unset: the column bits of slot 2 for every field)
//   slot 4  u32 rights with grant option (unset: 0)
//   slot 5  column bytes of slot 4
// No row at all: a user holds INHERIT only (its groups' rights apply), a
// group nothing. Create rights live in slot 7 of the grantee's own row,
// one byte per object kind.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string.h>   // explicit_bzero

enum : std::uint32_t {
    DD_RIGHT_SELECT = 0x00000001,
    DD_RIGHT_UPDATE = 0x00000002,
    DD_RIGHT_EXECUTE = 0x00000004,
    DD_RIGHT_INHERIT = 0x00000008,
    DD_RIGHT_INSERT = 0x00000010,
    DD_RIGHT_DELETE = 0x00000020,
    DD_RIGHT_ACCESS = 0x00000040,
    DD_RIGHT_CREATE = 0x00000080,
    DD_RIGHT_ALTER = 0x00000100,
    DD_RIGHT_DROP = 0x00000200,
    DD_RIGHT_GRANT_OPTION = 0x80000000,
    DD_RIGHTS_ALL = 0xFFFFFFFF,
    DD_RIGHTS_ALL_GRANT = 0x8FFFFFFF,
};

// Slots of a Permission row and of a grantee's row.
enum : std::uint16_t {
    DD_PERM_GRANTED = 2, DD_PERM_GRANTED_COLUMNS = 3, DD_PERM_GRANT_OPTION = 4, DD_PERM_GRANT_COLUMNS = 5,
    DD_GRANTEE_CREATE = 7, DD_USER_PASSWORD = 1, DD_USER_GROUPS = 2, DD_USER_INTERNET = 5
};
inline constexpr std::uint16_t DD_CREATE_BYTES = 18;
enum : std::uint8_t {
    DD_CREATE_RIGHT = 0x80, DD_CREATE_RIGHT_GO = 0x40, DD_CREATE_INHERIT_GO = 0x20, DD_CREATE_INHERIT = 0x08
};
// Column bits of one column byte.
enum : std::uint8_t { DD_COLUMN_SELECT = 0x01, DD_COLUMN_UPDATE = 0x02, DD_COLUMN_INSERT = 0x04 };

inline constexpr std::uint32_t DD_MAX_GROUPS = 0x3FFF;
inline constexpr std::uint32_t DD_MAX_PASSWORD = 20;
inline constexpr std::uint32_t DD_PASSWORD_BLOCK_MAX = 60;

// The column bits of a mask.
std::uint8_t DdRightsToColumnBits(std::uint32_t ulRights);
// The rights of a kind ("all" in a grant); 0 for a kind without rights.
std::uint32_t DdValidRights(std::uint16_t usKind);
// The text of 5158 for a right that is not valid on the kind.
const char *DdInvalidRightText(std::uint16_t usKind);
// Whether every one of usCount column bytes holds the column bits.
bool DdColumnsAllGranted(std::uint32_t ulRights, const std::uint8_t *pucColumns, std::uint16_t usCount);
// A column right (of the column bits ucBits) that some column lacks counts
// as missing for the whole table.
void DdAddMissingColumnRights(std::uint32_t *pulMissing, const std::uint8_t *pucColumns, std::uint16_t usCount,
                              std::uint8_t ucBits);
// The end of a table's rights: without a column buffer the missing column
// rights go to the table; with one the column bytes are answered (count =
// the field count) unless every column holds all granted column bits
// (count 0). 5005 when the buffer is short.
std::uint32_t DdFinishTableRights(std::uint32_t *pulMissing, std::uint32_t ulAsked, const std::uint8_t *pucCollected,
                                  std::uint16_t usFields, std::uint8_t *pucColumns, std::uint16_t usRoom,
                                  std::uint16_t *pusColumns);

class CDICTIONARY;
// The highest slot of the current row's kind.
std::uint16_t DdCurrentHighestSlot(CDICTIONARY &d);

// Wipes a buffer of secrets when it leaves scope, whatever path is taken.
struct DD_WIPE {
    void *pv;
    std::size_t n;
    ~DD_WIPE() { explicit_bzero(pv, n); }
};
