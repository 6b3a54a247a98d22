// Index builds (requests 39, 48 and 79): the table is read in the order the
// request asks for (record order with large sequential reads, or a scope
// order), the key expression is evaluated for every record in scope that
// passes the FOR condition until the WHILE condition fails, the keys with
// their record numbers go through the external sort (index_sort.h) and the
// sorted keys are written bottom-up (compact_build.h).
//
// A build replaces an order only when it succeeds: the new file is written
// in full beside the index file (a compound file's other tags copied into
// it first) and then takes the index file's name, so a failed or aborted
// build leaves the previous file and every tag in it as they were, and a
// file that was new stays empty. The connection's progress fields show the
// record read and the keys made while a build runs; its abort flag stops it
// with 7000/7089.
//
// Served kinds: NTX (1, and 5 with the extended header marks), non-compact
// IDX (2), CDX tags (3), compact IDX (4) and JXK tags (6). Content orders
// (request 79 with the content flag) of CDX and JXK tags and compact IDX
// files take their words as keys (fts_build.h); other kinds answer 9000/9018.
#pragma once
#include <cstdint>

#include "client/error_codes.h"
#include "runtime/errors.h"
#include "runtime/server_tables.h"

inline constexpr INTERNAL_ERROR BUILD_ERR_ABORTED = ERR_BUILD_ABORTED;
inline constexpr INTERNAL_ERROR BUILD_ERR_NOT_COMPOUND = ERR_NOT_COMPOUND_INDEX;
inline constexpr INTERNAL_ERROR BUILD_ERR_PATH = ERR_SEMAPHORE_PATH_TOO_LONG;

// Operation code of the progress fields while a build runs.
inline constexpr std::uint32_t BUILD_PROGRESS_OPERATION = 8;

void RddBuildIndex(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader);   // 39, 48, 79

// Sort buffer kilobytes of builds (SORT_BUFFER, 1..65535); tests and the
// benchmark set it directly. 0: the configuration's value.
extern std::uint32_t gulBuildSortKbOverride;
