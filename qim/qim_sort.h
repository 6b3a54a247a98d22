// The SQL sort: sorts a work file of fixed-length records in place by a
// sort description text, for ORDER BY, GROUP BY, DISTINCT, UNION, COUNT(DISTINCT)
// and the sorted value lists of subqueries.
//
// Its items (any order; other characters between items are skipped):
//   S(offset,length,type,order[,...])  keys, most significant first; offset
//                                      1-based; type C, E, N, R or W; order
//                                      "A" ascending, else descending
//   F(word,length)                     the record length
//   D<text>,offset,length)             duplicate-check range (1-based)
//   W(text)                            ignored
// A key of type C, E, N or W is followed by a null-mark byte ("N": NULL,
// which sorts first ascending); R keys have none.
//
// The sort is an external merge sort: runs that fit the sort buffer are
// sorted in memory and written back in place; several runs are then merged
// from the file, many at a time, into a new work file that takes the old
// one's name. With the distinct flag and a duplicate-check range a last
// pass copies the records to a new work file, dropping each record whose
// check bytes equal those of the record kept before it.
#pragma once
#include <cstdint>

#include "qim/qim_memory.h"

struct QIM_SORT_KEY {
    std::uint16_t usOffset;     // 0-based
    std::uint16_t usLength;
    char cType;                 // C E N R W
    std::uint32_t ulDescending;
};

inline constexpr std::uint16_t QIM_SORT_FIXED_KEYS = 20;

struct QIM_SORT_SPEC {
    std::uint16_t usDupLength;  // 0 = none
    std::uint16_t usDupOffset;  // 0-based
    QIM_SORT_KEY *pstKeys;      // astFixedKeys, or allocated for more keys
    std::uint16_t usKeyCount;
    std::uint16_t usRecordLength;
    std::uint8_t ucAnsi;        // character set of C keys
    QIM_SORT_KEY astFixedKeys[QIM_SORT_FIXED_KEYS];
};

// Keys the S item holds: (commas inside its parentheses + 1) / 4.
std::uint16_t QimCountSortKeys(const char *pszSpec);
// Fills the sort description (keys validated against the record length). 0 or 2146.
std::uint16_t QimParseSortSpec(const char *pszSpec, std::uint8_t ucAnsi, QIM_SORT_SPEC *pstSpec);
// Frees an allocated key array.
void QimFreeSortSpec(QIM_SORT_SPEC *pstSpec);
// -1, 0 or 1: record A against record B under the keys.
int QimCompareSortKeys(const QIM_SORT_SPEC *pstSpec, const std::uint8_t *pucA, const std::uint8_t *pucB);
// True when A sorts at or after B.
bool QimCompareSortRecords(const QIM_SORT_SPEC *pstSpec, const std::uint8_t *pucA, const std::uint8_t *pucB);

// Sorts the named work file (closed on entry and on exit). pszFileName is a
// path buffer of QIM_PATH_SIZE bytes: with the distinct flag and a
// duplicate-check range it receives the name of the new file. *pulCount
// receives the records of the resulting file; *pusResult (and the return
// value) 0, 2146 ("Unable to do ORDER BY": the sort text, memory or file I/O) or
// 7209 (cancelled). On failure every file of the sort, the named one
// included, is removed.
std::uint16_t QimSortWorkFile(QIM_SERVICE_CONTEXT *pstContext, char *pszFileName, const char *pszSpec,
                              bool bDistinct, std::uint32_t *pulCount, std::uint16_t *pusResult);

// The sort buffer in bytes (0: the configured SORT_BUFFER kilobytes). For
// tests and the bench, which force many runs with little memory.
void QimSetSortBufferBytes(std::uint32_t ulBytes);
