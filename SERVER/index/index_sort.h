// External sort of fixed-size records for index builds.
//
// A build hands every key with its record number (key bytes followed by a
// native u32) to the sorter, which gathers them in one buffer of SORT_BUFFER
// kilobytes. A full buffer is sorted and appended as one run to a single
// temporary file; at the end the runs are merged in one pass, each run read
// back in slices of buffer capacity / run count records. When everything
// fits in memory there is no file and no merge.
//
// Records are compared part by part (key through the collation of a
// character set, or bytes; record number as an unsigned value), the first
// differing part deciding; records equal in every part keep their input
// order (the sort is stable, and the merge takes the earlier run on ties),
// so equal keys come back by ascending record number.
//
// The in-memory sort orders an index array by a radix sort of 12 bytes per
// record taken from the parts as they compare (the collated key's first
// bytes, then further key bytes or the record number; a record number that
// already rises in input order needs none), the full compare only where
// those bytes tie. The records are not moved: a run leaves the buffer in
// that order, gathered into large sequential writes, and a sort that fits in
// memory delivers through the index array. The merge keeps the run heads
// in a heap. The temporary file is private to the build: runs are raw
// records in native byte order without a header. SortFree closes and deletes
// it on every path, after any failure included.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/error_codes.h"
#include "platform/file.h"
#include "runtime/errors.h"

// Part flags.
inline constexpr std::uint16_t SORT_PART_DESCENDING = 0x04;
inline constexpr std::uint16_t SORT_PART_BYTES = 0x08;
inline constexpr std::uint16_t SORT_PART_U32 = 0x20;

inline constexpr INTERNAL_ERROR SORT_ERR_NO_MEMORY = ERR_NO_MEMORY;
inline constexpr INTERNAL_ERROR SORT_ERR_WRITE = ERR_FILE_WRITE;
inline constexpr INTERNAL_ERROR SORT_ERR_READ = ERR_FILE_READ;
inline constexpr INTERNAL_ERROR SORT_ERR_SEEK = ERR_FILE_SEEK;
inline constexpr INTERNAL_ERROR SORT_ERR_TOO_SMALL = ERR_SORT_BUFFER_TOO_SMALL;
inline constexpr INTERNAL_ERROR SORT_ERR_UNIQUE = ERR_UNIQUE_KEYS_REPEATED;
inline constexpr INTERNAL_ERROR SORT_ERR_CREATE = ERR_MERGE_FILE_CREATE;
inline constexpr INTERNAL_ERROR SORT_ERR_STREAM = ERR_MERGE_STREAM;

// A merge stops once the consumer has counted this many unique-key collisions.
inline constexpr std::uint32_t SORT_MAX_COLLISIONS = 50;
// Occurrence counts of a grouping merge stop growing here.
inline constexpr std::uint32_t SORT_MAX_OCCURRENCES = 65535;

struct SORT_PART {
    std::uint16_t usOffset = 0;
    std::uint16_t usLength = 0;
    std::uint16_t usFlags = 0;
};

// The radix key of one buffered record and its slot.
struct SORT_ITEM {
    std::uint64_t ullHigh;
    std::uint32_t ulLow;
    std::uint32_t ulIndex;
};

// A large block left uninitialised (the sorter writes every byte before it
// reads it), advised into huge pages where the system has them: faulting
// in fresh 4 KB pages costs more than the sort itself.
class SORT_MEMORY {
public:
    SORT_MEMORY() = default;
    SORT_MEMORY(const SORT_MEMORY &) = delete;
    SORT_MEMORY &operator=(const SORT_MEMORY &) = delete;
    ~SORT_MEMORY() { Free(); }
    // False (and nothing held) when the bytes cannot be had.
    bool Allocate(std::size_t ulBytes);
    void Free();
    std::uint8_t *Data() const { return p_; }
    std::size_t Size() const { return n_; }

private:
    std::uint8_t *p_ = nullptr;
    std::size_t n_ = 0;
};

struct SORT_RUN {
    std::uint32_t ulRecords = 0;
    std::uint32_t ulRemaining = 0;   // not yet read back
    std::uint64_t ullOffset = 0;     // of the run's first record
};

// Delivers one record in order; usCount is the occurrence count of a
// grouping merge, else 0. A non-zero return ends the merge with it.
using SORT_CONSUMER = INTERNAL_ERROR (*)(void *pvState, const std::uint8_t *pucRecord, std::uint16_t usCount);

struct SORT_CONTROL {
    std::uint32_t ulRecordSize = 0;
    std::uint32_t ulSortSpace = 0;          // kilobytes
    std::vector<SORT_PART> vParts;
    std::uint32_t ulRecordsSorted = 0;      // total given to the sorter
    std::uint32_t ulConnection = 0;         // for the error log
    std::uint8_t ucAnsi = 0;                // character set of collated parts
    bool bContent = false;
    // The temporary file: its name is set by the caller before the first run.
    std::string strFileName;
    bool bFileCreated = false;
    plat::File hFile;
    std::uint64_t ullBytesWritten = 0;
    std::vector<SORT_RUN> vRuns;
    SORT_MEMORY mBuffer;
    std::uint32_t ulCapacity = 0;           // records the buffer holds
    std::uint32_t ulBuffered = 0;           // records in the current in-memory run
    // The sorted run: mItems[i].ulIndex is the slot of its i-th record, for
    // the first ulOrdered items (kept, with the radix scratch, for the next run).
    SORT_MEMORY mItems, mScratch;
    std::uint32_t ulOrdered = 0;
    // Counted by the consumer (unique builds); the merge stops at 50 and then fails with 7059.
    const std::uint32_t *pulCollisions = nullptr;
    // Test hook: pages of the merge read (one per slice refill).
    std::uint64_t ullSliceReads = 0;

    SORT_CONTROL() = default;
    SORT_CONTROL(const SORT_CONTROL &) = delete;
    SORT_CONTROL &operator=(const SORT_CONTROL &) = delete;
    ~SORT_CONTROL();
};

// Sets up the control block: capacity = KB x 1024 / record size, capped at
// the records expected unless content; the buffer shrinks by eighths while
// it cannot be allocated. 7000/7001, or 7000/7029 when a merge slice would
// hold fewer than two records.
INTERNAL_ERROR SortInit(SORT_CONTROL *pst, std::uint32_t ulRecordsExpected, std::uint32_t ulRecordSize,
                        std::uint16_t usPartCount, std::uint32_t ulSortKb, bool bContent);
void SortSetKeyPart(SORT_CONTROL *pst, std::uint16_t usPart, std::uint16_t usOffset, std::uint16_t usLength,
                    std::uint16_t usFlags);

// The buffer slot of record i of the current run.
inline std::uint8_t *SortSlot(SORT_CONTROL *pst, std::uint32_t i)
{
    return pst->mBuffer.Data() + std::size_t(i) * pst->ulRecordSize;
}

// Sorts the first n records of the buffer (their order in mItems); records sorted += n.
INTERNAL_ERROR SortRunInMemory(SORT_CONTROL *pst, std::uint32_t n);
// Appends the buffered records to the temporary file as one run (created on
// the first run: 9000/9033 when it cannot be; 7000/7009 on a short write).
INTERNAL_ERROR SortWriteRun(SORT_CONTROL *pst);

// Adds one record: when the buffer is full its records are sorted and
// written as a run first.
INTERNAL_ERROR SortAdd(SORT_CONTROL *pst, const std::uint8_t *pucRecord);
// Sorts what the buffer holds as the last run (call once, after the last SortAdd).
INTERNAL_ERROR SortFinishInput(SORT_CONTROL *pst);

// Delivers every record in order. With grouping, equal records (byte for
// byte) come once with their count. Stops after 50 consumer collisions;
// any collision makes the result 7000/7059 (logged).
INTERNAL_ERROR SortMerge(SORT_CONTROL *pst, void *pvState, SORT_CONSUMER pfnConsumer, bool bGroup);

// Frees everything and deletes the temporary file; safe after any failure.
void SortFree(SORT_CONTROL *pst);

// Compares two records by the parts.
int SortCompare(const SORT_CONTROL &st, const std::uint8_t *a, const std::uint8_t *b);
