// Content-order builds (request 79 with the content flag): the index build
// (index_build.cpp) runs its usual scan, sort and bottom-up writer; these
// are the parts that differ for a content order.
//
// Build data of a content order: the key expression (the field to index)
// is followed by four texts (delimiters, noise words, drop characters,
// conditional characters), then the FOR and WHILE conditions when given.
// The header's flags word carries the word-rule flags (0x80, 0x100, 0x200,
// 0x400) and offset 10 the minimum word length; the key length is the
// maximum word length.
//
// Every word of a record's field is one sort record (key, record number);
// the merge groups equal pairs, so each key is written once per record with
// its occurrence count. The options block goes into whole pages appended
// to the file before the order's pages, and the order's header points to it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "index/fts_options.h"
#include "index/fts_words.h"
#include "runtime/errors.h"

class CIDX_FILE_STORE;
struct SORT_CONTROL;

struct FTS_BUILD {
    FTS_OPTIONS stOptions;          // the block written with the order
    FTS_DESCRIPTOR stDescriptor;
    FTS_WORDLIST stWords;
    std::int32_t lField = 0;
    bool bMapped = false;           // JXB table: key bytes translated
    std::uint8_t ucPad = ' ';
    std::vector<std::uint8_t> vItem;   // one sort record
};

// The content part of a build request: option texts, flags, minimum, and
// the FOR and WHILE texts that follow the option texts. 9067 when a text
// runs past the data.
INTERNAL_ERROR FtsBuildDecode(std::uint32_t ulConnection, const std::uint8_t *pucHeader, const std::uint8_t *pucData,
                              std::uint32_t ulDataLength, std::uint32_t ulExpressionAt, bool bFor, bool bWhile,
                              std::string *pstrFor, std::string *pstrWhile, FTS_BUILD *pst);

// Before the scan: content orders are tags of CDX and JXK files and single
// compact IDX orders (others 9018); the field by the key expression; the
// descriptor with the key length as the maximum word length; the order's
// pad (a blank, translated for JXB tables) as the maintenance pads. Logged.
INTERNAL_ERROR FtsBuildBegin(std::uint32_t ulConnection, std::uint32_t ulWorkArea, std::uint8_t ucKind,
                             const std::string &strField, std::uint32_t ulKeyLength, std::uint8_t *pucPad,
                             FTS_BUILD *pst);

// One record in scope: each word of its field into the sort as a key of
// ulKeyLength bytes and the record number; *pulKeys counts them.
INTERNAL_ERROR FtsBuildAddRecord(std::uint32_t ulConnection, std::uint32_t ulWorkArea, const std::uint8_t *pucRecord,
                                 std::uint32_t ulRecord, std::uint32_t ulKeyLength, SORT_CONTROL *pstSort,
                                 FTS_BUILD *pst, std::uint32_t *pulKeys);

// The options block into whole pages at the end of the file, and the
// order's header image (CDX / compact IDX / JXK tag header) marked as a
// content order pointing to it; a JXK file header is raised to version 3.
INTERNAL_ERROR FtsBuildWriteOptions(std::uint32_t ulConnection, const FTS_BUILD &st, CIDX_FILE_STORE *pStore,
                                    bool bJxk, std::uint8_t *pucOrderHeader);
