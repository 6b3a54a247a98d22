// Request 38: set commands.
//
// Header: offset 1 u16 work-area handle, 3 u8 sub-command, 4 u16 value,
// 6 u16 data length; the data are the request data. The reply is the status
// alone, except for the sub-commands that answer data.
//
// Each sub-command is one entry of the handler table in set_command.cpp;
// a sub-command without an entry answers "Illegal SET code." (9030).
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/errors.h"
#include "runtime/server_tables.h"

inline constexpr std::size_t SET_HDR_SUB = 3;         // u8
inline constexpr std::size_t SET_HDR_VALUE = 4;       // u16
inline constexpr std::size_t SET_HDR_DATA_LENGTH = 6; // u16

// Sub-command numbers served by this unit (others are added by their layers).
enum : std::uint8_t {
    SET_DELETED = 1,
    SET_EPOCH = 2,
    SET_DATE_FORMAT = 3,
    SET_EXACT = 4,
    SET_FILTER = 6,
    SET_DECIMALS = 7,
    SET_CLEAR_FILTER = 8,
    SET_CHARSET = 9,
    SET_OLD_ENCRYPTION = 10,
    SET_ENCRYPTION_OFF = 11,
    SET_OLD_ENCRYPTION2 = 12,
    SET_TABLE_WYX_ACTIVE = 13,
    SET_TABLE_WYX_CLEAR = 14,
    SET_TABLE_ENCRYPTION = 15,
    SET_FILTER_EXACT = 16,
    SET_CURSOR_WYX_CLEAR = 17,
    SET_CURSOR_CACHE = 20,
    SET_API_ERROR_TEXT = 26,
    SET_FRAGMENT_SIZE = 28,
    SET_CACHED_POSITION = 29,
    SET_DICT_PROPERTIES = 30,
    SET_DICT_OBJECTS = 31,
    SET_NOTHING = 32,
    SET_UNREGISTER_SHARED = 33,
    SET_USER_NAME = 34,
    SET_FILTER_AS_SENT = 35,
    SET_COMPRESSION = 36,
    SET_DICT_LINK_CREATE = 37,
    SET_DICT_LINK_DROP = 38,
    SET_READ_AHEAD = 39,
    SET_RECORD_CACHE = 40,
    SET_DELETE_FILE = 41,
    SET_WRITE_CHECK_1 = 42,
    SET_WRITE_CHECK_2 = 43,
    SET_WRITE_CHECK_3 = 44,
    SET_TRIGGER_CONTEXT = 46,
    SET_NO_TRANSACTION = 48,
    SET_RESET_CONNECTION = 50,
    SET_CLIENT_VERSION = 51,
    SET_CLOSE_CACHED_TABLES = 52,
    SET_SKIP_TRIGGERS_ONCE = 53,
    SET_VERIFY_OPTIONS = 55,
    SET_VERIFY_TABLE = 56,
};

// One set request as its handler sees it. pucData/ulDataLength are the data
// the connection really received (never more than the client claims at
// offset 6, never past the buffer); text data end with a 0 byte there.
struct SET_REQUEST {
    std::uint32_t ulConnection;
    USER_ENTRY *pstUser;
    std::uint8_t *pucHeader;
    std::uint16_t usHandle;
    std::uint8_t ucSub;
    std::uint16_t usValue;
    std::uint8_t *pucData;
    std::uint32_t ulDataLength;
};

using SET_HANDLER = INTERNAL_ERROR (*)(SET_REQUEST &stRequest);

void RddSetCommand(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);
