// Index creation of the table object: the option bits its callers pass and
// the word rules of a full-text order that travel with its build request.
#pragma once
#include <cstdint>
#include <string>

class CTABLE;
class CINDEX_FILE;
class CINDEX_ORDER;

// Create options.
inline constexpr std::uint32_t VUK_CREATE_UNIQUE = 0x01;
inline constexpr std::uint32_t VUK_CREATE_COMPOUND = 0x02;
inline constexpr std::uint32_t VUK_CREATE_CUSTOM = 0x04;
inline constexpr std::uint32_t VUK_CREATE_DESCENDING = 0x08;
inline constexpr std::uint32_t VUK_CREATE_USER_DEFINED = 0x10;
inline constexpr std::uint32_t VUK_CREATE_FULL_TEXT = 0x20;
inline constexpr std::uint32_t VUK_CREATE_FTS_BITS = 0x3C0;       // word handling, passed on
inline constexpr std::uint32_t VUK_CREATE_NOT_AUTO_OPEN_TAG = 0x400;
inline constexpr std::uint32_t VUK_CREATE_TEMPORARY = 0x10000;
inline constexpr std::uint32_t VUK_CREATE_NO_EXISTING = 0x20000;
inline constexpr std::uint32_t VUK_CREATE_CLOSE_AFTER = 0x40000;
inline constexpr std::uint32_t VUK_CREATE_NEVER_AUTO_OPEN = 0x80000;

// Word rules of a new full-text order; the maximum word length is its key
// length.
struct VUK_FTS_SETTINGS {
    std::uint32_t ulMinWord = 0;
    std::uint32_t ulMaxWord = 0;
    std::string strDelimiters, strNoise, strDrop, strConditional;
};

// The built-in word lists of a full-text order (a list the caller leaves to
// the defaults).
inline constexpr char VUK_FTS_DEFAULT_DELIMITERS[] = "\x08\x09\x0a\x0b\x0c\x0d ";
inline constexpr char VUK_FTS_DEFAULT_NOISE[] =
    "about after all also an and another any are as at be because been before being between both but by came can "
    "come could did do does each else for from get got had has have he her here him himself his how if in into is "
    "it its just like make many me might more most much must my never now of on only or other our out over re said "
    "same see should since so some still such take than that the their them then there these they this those "
    "through to too under up use very want was way we well were what when where which while who will with would "
    "you your";
inline constexpr char VUK_FTS_DEFAULT_DROP[] = "'\"`";
inline constexpr char VUK_FTS_DEFAULT_CONDITIONAL[] = ",.?!;:@#$%^&()-_";

// An empty compound file (CDX header and tag directory, or JXK header and
// root leaf) written over the file's first pages.
std::uint32_t VukWriteEmptyCompoundFile(CTABLE &t, const CINDEX_FILE &f, std::uint32_t ulCollation);

// Request 79 for one order of an open index file: the key and its
// conditions, the order's options as the build request carries them, and
// for a full-text order its word rules. The plain order entry the table
// keeps for builds is not made.
std::uint32_t VukBuildOrder(CTABLE &t, const CINDEX_FILE &f, std::uint16_t usTag, std::uint16_t usBuildOptions,
                            const char *pszName, std::uint16_t usKeyLength, std::int16_t sDecimals, const char *pszKey,
                            const char *pszCondition, const char *pszWhile, const VUK_FTS_SETTINGS *pFts,
                            std::int32_t lRelatedSlot, std::int32_t lRelatedTag);

// The same for an index file the table holds no object of: its kind, its
// server handle and the tag as the request carries it (0xFFFF: a file of
// one order).
std::uint32_t VukBuildOrderIn(CTABLE &t, std::uint8_t ucKind, std::uint16_t usIndexHandle, std::uint16_t usTag,
                              std::uint16_t usBuildOptions, const char *pszName, std::uint16_t usKeyLength,
                              std::int16_t sDecimals, const char *pszKey, const char *pszCondition,
                              const char *pszWhile, const VUK_FTS_SETTINGS *pFts, std::int32_t lRelatedSlot,
                              std::int32_t lRelatedTag);

// Build-request option bits of an order's flags (unique, descending, custom).
std::uint16_t VukBuildOptionsOfFlags(std::uint32_t ulFlags);
// The options an order is built again with: those of its flags, and for a
// full-text order its word-rule flags.
std::uint16_t VukBuildOptionsOfOrder(const CINDEX_ORDER &o);
