// A table object's two private containers: the record-lock table (which
// records this handle holds locked, and why) and the record cache (record
// images sorted by record number, so positioning on a known record needs no
// request). Both belong to one table object, used by one thread at a time.
#pragma once
#include <cstdint>

// Lock flags of a record.
inline constexpr std::uint8_t VUK_LOCK_EXPLICIT = 0x01;
inline constexpr std::uint8_t VUK_LOCK_IMPLICIT = 0x02;
inline constexpr std::uint8_t VUK_LOCK_DEFERRED = 0x04;   // unlock asked inside a transaction
inline constexpr std::uint8_t VUK_LOCK_JXB_DELETED = 0x08;
inline constexpr std::uint8_t VUK_LOCK_JXB_APPENDED = 0x10;
inline constexpr std::uint8_t VUK_LOCK_CASCADE = 0x20;

class CRLOCK_TABLE {
public:
    explicit CRLOCK_TABLE(std::uint32_t ulExpected);
    ~CRLOCK_TABLE();
    CRLOCK_TABLE(const CRLOCK_TABLE &) = delete;
    CRLOCK_TABLE &operator=(const CRLOCK_TABLE &) = delete;

    // 0 or 5001.
    std::uint32_t Add(std::uint32_t ulRecord, std::uint8_t ucFlags);
    int GetFlags(std::uint32_t ulRecord, std::uint8_t *pucFlags) const;
    int Merge(std::uint32_t ulRecord, std::uint8_t ucFlags);
    void Remove(std::uint32_t ulRecord);
    void ClearMarks();
    std::uint32_t First(bool bRemove);
    std::uint32_t Next();
    // Allocated array (MemFree) of the records whose flags share a bit with
    // the mask; null when none match. 0 or 5001.
    std::uint32_t ListByFlags(std::uint8_t ucMask, std::uint32_t **ppulOut, std::uint32_t *pulCount);
    void RemoveAll();

    std::uint16_t BucketCount() const { return usBuckets; }
    std::uint32_t Count() const { return ulCount; }
    bool Valid() const { return ppHeads != nullptr; }
    // The merge rule of two flag sets (new b into old o).
    static std::uint8_t MergeFlags(std::uint8_t ucOld, std::uint8_t ucNew);
    static std::uint16_t BucketsFor(std::uint32_t ulExpected);

private:
    struct NODE {
        std::uint32_t ulRecord;
        NODE *pNext;
        std::uint8_t ucFlags;
    };
    NODE *Find(std::uint32_t ulRecord) const;
    std::uint32_t Step();

    NODE **ppHeads = nullptr;
    std::uint16_t usBuckets = 0;
    std::uint32_t ulCount = 0;
    std::uint16_t usIterBucket = 0;
    NODE *pIterNode = nullptr;
    std::uint16_t usIterRemove = 0;
};

class CRECORD_CACHE {
public:
    explicit CRECORD_CACHE(std::uint32_t ulRecordLength);
    CRECORD_CACHE(std::uint32_t ulRecordLength, std::uint32_t ulEntries);
    ~CRECORD_CACHE();
    CRECORD_CACHE(const CRECORD_CACHE &) = delete;
    CRECORD_CACHE &operator=(const CRECORD_CACHE &) = delete;

    bool Valid() const { return pucData != nullptr && pulIndex != nullptr; }
    // pucImage may be null. *pbLast: the record ends the latest batch.
    void Find(std::uint32_t ulRecord, std::uint8_t *pucImage, bool *pbFound, bool *pbLast);
    std::uint32_t Put(std::uint32_t ulRecord, const std::uint8_t *pucImage);
    // Entries of (u32 record number, image).
    std::uint32_t StoreBatch(const std::uint8_t *pucData, std::uint32_t ulCount);
    std::uint32_t PrepareBatch(bool bFound, bool bLast, std::uint32_t ulIncoming, std::uint32_t ulRecord,
                               const std::uint8_t *pucImage);
    // Forgets every entry (another connection changed the table).
    void Clear();
    void ClearLastOfBatch() { ulLastOfBatch = 0xFFFFFFFFu; }

    std::uint32_t Entries() const { return ulEntries; }
    std::uint32_t Capacity() const { return ulCapacity; }
    std::uint32_t Maximum() const { return ulMaximum; }
    std::uint32_t LastOfBatch() const { return ulLastOfBatch; }
    std::uint32_t RecordAt(std::uint32_t i) const { return pulIndex[2 * i]; }

    // The table-file change stamp the cached images belong to.
    std::uint64_t ullStamp = 0;

private:
    std::uint32_t Allocate(std::uint32_t ulEntries);
    std::uint32_t Search(std::uint32_t ulRecord, bool *pbFound) const;

    std::uint8_t *pucData = nullptr;
    std::uint32_t *pulIndex = nullptr;   // pairs {record, byte offset}
    std::uint32_t ulRecordLength = 0;
    std::uint32_t ulEntries = 0;
    std::uint32_t ulCapacity = 0;
    std::uint32_t ulMaximum = 0;
    std::uint32_t ulLastOfBatch = 0xFFFFFFFFu;
    std::uint32_t ulLastSearch = 0xFFFFFFFFu;
    std::uint8_t ucResized = 0;
};
