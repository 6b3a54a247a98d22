// Content (full-text) orders: the options block stored with the order and
// the descriptor every word and query operation takes.
//
// Options block (little-endian, at the order's options position; JXK: page
// number times page size, CDX and compact IDX: byte offset):
//   0 u32 version 0 or 1        4 u32 total length 40..100,000
//   8 u32 option flags (FTS_OPT_*)
//   12 u32 minimum word length  16 u32 maximum word length
//   20 four texts, each u32 L then L bytes whose last is 0: delimiters,
//      noise words, drop characters, conditional characters; together they
//      fill the block exactly.
// A block that breaks any of these rules is a damaged index, never a read
// outside the block.
//
// The descriptor owns copies of the four texts, the sorted noise words and
// three 256-entry character tables. Its character set is kept as an "ANSI"
// flag (1 ANSI, 0 OEM), the same sense as the work area's flag it comes
// from, so it is never inverted on the way.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "client/error_codes.h"
#include "runtime/errors.h"

struct OPEN_TABLE;
struct USER_ENTRY;

inline constexpr std::uint32_t FTS_BLOCK_HEADER = 20;
inline constexpr std::uint32_t FTS_BLOCK_MIN = 40;
inline constexpr std::uint32_t FTS_BLOCK_MAX = 100000;
inline constexpr std::uint32_t FTS_OFS_VERSION = 0;
inline constexpr std::uint32_t FTS_OFS_LENGTH = 4;
inline constexpr std::uint32_t FTS_OFS_FLAGS = 8;
inline constexpr std::uint32_t FTS_OFS_MIN = 12;
inline constexpr std::uint32_t FTS_OFS_MAX = 16;
inline constexpr std::uint32_t FTS_OFS_TEXTS = 20;

// Option flags of the stored block. The create-index requests carry the
// same four one bit higher (FtsFlagsFromRequest).
inline constexpr std::uint32_t FTS_OPT_CASE = 0x80;
inline constexpr std::uint32_t FTS_OPT_NOT_MAINTAINED = 0x40;
inline constexpr std::uint32_t FTS_OPT_KEEP_SCORE = 0x100;
inline constexpr std::uint32_t FTS_OPT_PROTECT_NUMBERS = 0x200;

// No maximum (CONTAINS without a content order).
inline constexpr std::uint32_t FTS_NO_MAXIMUM = 0xFFFFFFFFu;

inline constexpr INTERNAL_ERROR FTS_ERR_INTERNAL = ERR_FTS_ENGINE;
inline constexpr INTERNAL_ERROR FTS_ERR_VERSION = ERR_FTS_VERSION;
inline constexpr INTERNAL_ERROR FTS_ERR_CORRUPT = ERR_FTS_OPTIONS_CORRUPT;
inline constexpr INTERNAL_ERROR FTS_ERR_MEMORY = ERR_NO_MEMORY;

// The built-in connection settings.
extern const char *const gpszFtsDefaultDelimiters;    // 0x08..0x0D and space
extern const char *const gpszFtsDefaultDrop;          // ' " `
extern const char *const gpszFtsDefaultConditional;   // ,.?!;:@#$%^&()-_

// What a stored block holds.
struct FTS_OPTIONS {
    std::uint32_t ulVersion = 0;
    std::uint32_t ulFlags = 0;
    std::uint32_t ulMinWordLength = 0;
    std::uint32_t ulMaxWordLength = 0;
    std::string strDelimiters, strNoise, strDrop, strConditional;
};

// Checks and reads a block of ulAvailable bytes (the caller reads the total
// length named at offset 4, at most FTS_BLOCK_MAX). Version 2 or more:
// FTS_ERR_VERSION; any size rule broken: FTS_ERR_CORRUPT. Not logged.
INTERNAL_ERROR FtsParseOptionsBlock(const std::uint8_t *pucBlock, std::uint32_t ulAvailable, FTS_OPTIONS *pst);
// The block image of options (version 1), for writers of content orders.
std::vector<std::uint8_t> FtsFormatOptionsBlock(const FTS_OPTIONS &st);
// Request option bits (0x100 case, 0x80 not maintained, 0x200 keep score,
// 0x400 protect numbers) to stored bits.
std::uint32_t FtsFlagsFromRequest(std::uint32_t ulRequestFlags);

struct FTS_DESCRIPTOR {
    std::uint32_t ulMinWordLength = 0;
    std::uint32_t ulMaxWordLength = 0;
    std::string strDelimiters, strNoise, strDrop, strConditional;
    std::uint16_t usCaseSensitive = 0;
    std::int16_t sNotMaintained = 0;
    std::int16_t sKeepScore = 0;
    std::int16_t sProtectNumbers = 0;
    std::int32_t lFieldNumber = 0;
    std::uint8_t ucAnsi = 0;
    std::vector<std::string> vNoiseWords;   // sorted by the collation of ucAnsi
    std::uint8_t aucDelimiter[256] = {};
    std::uint8_t aucDrop[256] = {};
    std::uint8_t aucConditional[256] = {};
};

struct FTS_DESCRIPTOR_ARGS {
    std::uint32_t ulMin = 0;
    std::uint32_t ulMax = 0;
    const char *pszDelimiters = nullptr;    // must not be empty
    const char *pszNoise = nullptr;         // null: empty
    const char *pszDrop = nullptr;
    const char *pszConditional = nullptr;
    bool bCaseSensitive = false;
    bool bNotMaintained = false;
    bool bKeepScore = false;
    bool bProtectNumbers = false;
    std::uint8_t ucAnsi = 0;
    std::int32_t lFieldNumber = 0;
};

// Builds a descriptor; an empty or missing delimiter text is FTS_ERR_INTERNAL
// (logged). On failure the descriptor is left cleared.
INTERNAL_ERROR FtsCreateDescriptor(const FTS_DESCRIPTOR_ARGS &a, FTS_DESCRIPTOR *pst, std::uint32_t ulConnection);
void FtsFreeDescriptor(FTS_DESCRIPTOR *pst);
// The arguments of a stored block.
FTS_DESCRIPTOR_ARGS FtsArgsFromOptions(const FTS_OPTIONS &st, std::uint8_t ucAnsi, std::int32_t lFieldNumber);

// The column (0-based) of a content order's field: DBF tables by name
// ignoring case, JXB tables "F<n>" with n from 1 to the column count.
// Not found: FTS_ERR_INTERNAL (logged).
INTERNAL_ERROR FtsFieldNumber(const OPEN_TABLE &t, const char *pszField, std::int32_t *plField,
                              std::uint32_t ulConnection);
// The same without a log: false when the table has no such column.
bool FtsFindField(const OPEN_TABLE &t, const char *pszField, std::int32_t *plField);

// Fills the connection's three texts (delimiters, drop, conditional) that
// are still missing, from the built-in defaults. 7001 without memory.
INTERNAL_ERROR FtsConnectionDefaults(USER_ENTRY *pstUser);
