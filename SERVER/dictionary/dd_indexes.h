// Index files and index orders of dictionary tables.
//
// Index row (an index file): Object Name = the file name without folder;
// slot 1 the path relative to the dictionary's folder, 2 the order count
// (u16), 3 the page size (u32); Info1 the file's kind (3 CDX, 6 JXK).
// Key row (an index order), under the table: Object Name = the tag name;
// Info1 the id of its Index row; slot 1 key expression, 2 condition (only
// when there is one), 3 option flags (u32; bit 0x1 unique, 0x20 full
// text; bits 14 to 19 internal), 4 key length (u16), 5 key type (u16),
// and for full-text orders 6 minimum word length (u16) and 7 to 10 the
// delimiters, noise words, drop and conditional characters.
#pragma once
#include <cstdint>

enum : std::uint16_t {
    DD_INDEX_PATH = 1, DD_INDEX_ORDER_COUNT = 2, DD_INDEX_PAGE_SIZE = 3,
    DD_KEY_EXPRESSION = 1, DD_KEY_CONDITION = 2, DD_KEY_OPTIONS = 3, DD_KEY_LENGTH = 4, DD_KEY_TYPE = 5,
    DD_KEY_FTS_MIN = 6, DD_KEY_FTS_FIRST_LIST = 7, DD_KEY_FTS_LAST_LIST = 10
};
enum : std::uint16_t {
    DD_P_INDEX_FILE_NAME = 400, DD_P_INDEX_EXPRESSION = 401, DD_P_INDEX_CONDITION = 402, DD_P_INDEX_OPTIONS = 403,
    DD_P_INDEX_KEY_LENGTH = 404, DD_P_INDEX_KEY_TYPE = 405, DD_P_INDEX_FTS_MIN = 406, DD_P_INDEX_FTS_DELIMITERS = 407,
    DD_P_INDEX_FTS_CONDITIONALS = 410,
    DD_P_INDEX_FILE_PATH = 900, DD_P_INDEX_FILE_PAGE_SIZE = 901, DD_P_INDEX_FILE_RELATIVE = 902,
    DD_P_INDEX_FILE_KIND = 903, DD_P_INDEX_FILE_PATH_SERVER = 6900, DD_P_INDEX_FILE_PAGE_SERVER = 6906
};
inline constexpr std::uint32_t DD_KEY_UNIQUE = 0x1;
inline constexpr std::uint32_t DD_KEY_FTS = 0x20;
// Bits 14 to 19 of the stored options: the index layer's own.
inline constexpr std::uint32_t DD_KEY_INTERNAL_BITS = 0x000FC000;
