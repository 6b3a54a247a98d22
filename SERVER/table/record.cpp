#include "table/record.h"
#include "client/error_codes.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/byteorder.h"
#include "platform/file.h"
#include "runtime/config.h"
#include "runtime/crypt.h"
#include "runtime/server_tables.h"
#include "runtime/service.h"
#include "runtime/watchdog.h"
#include "table/dbf_format.h"
#include "table/jxb_format.h"
#include "table/locks.h"
#include "table/memo_file.h"
#include "table/table_util.h"

TBL_VISIBILITY_FN gpfnTpsCheckVisibility = nullptr;
TBL_LOG_APPEND_FN gpfnTpsLogRecordAppend = nullptr;
TBL_TXN_USES_FN gpfnTpsUsesTable = nullptr;
TBL_MEMO_RELEASE_FN gpfnMemoReleaseValue = MemoReleaseRecordValue;
TBL_COLLECT_MEMO_FN gpfnMoveCollectMemoValues = MoveCollectMemoValues;

namespace {

constexpr INTERNAL_ERROR kBadRecord = ERR_BAD_RECORD;
constexpr INTERNAL_ERROR kCorrupt = ERR_CORRUPT_TABLE;
constexpr std::uint16_t kDepthNone = 0xFFFF;

// The open table of a number, or null after logging 9006.
OPEN_TABLE *TableOf(std::uint32_t ulTable)
{
    if (!gpstFileTable || ulTable == 0 || ulTable >= gulFileTableSize || gpstFileTable[ulTable].usUseCount == 0) {
        LOG_ERROR(ERR_OPEN_TABLE_TABLE, 0, nullptr);
        return nullptr;
    }
    return &gpstFileTable[ulTable];
}

std::uint64_t RecordOffset(const OPEN_TABLE &t, std::uint32_t ulRecord)
{
    return std::uint64_t(t.ulHeaderLength) + std::uint64_t(ulRecord - 1) * t.ulRecordLength;
}

std::uint64_t EndOfRecords(const OPEN_TABLE &t, std::uint32_t ulCount)
{
    return std::uint64_t(t.ulHeaderLength) + std::uint64_t(ulCount) * t.ulRecordLength;
}

// Positioned read of exactly n bytes under the table file's section.
INTERNAL_ERROR ReadExact(OPEN_TABLE &t, void *pv, std::uint32_t n, std::uint64_t ullOffset)
{
    return plat::ReadFileAtExact(t.hTableFile, pv, n, ullOffset, &t.csTableIo) ? 0
                                                                               : TblLogged(ERR_FILE_READ, 0, t.acTableName);
}

// Record n alone. A file no other program writes (locking mode 1) keeps a
// copy of each record read, valid while the file's change stamp is the one
// it was read under. Every write through the table's handle changes the
// stamp before it changes the file, and the writes of records hold
// csTableIo across both; a copy is read from the file and labelled with the
// stamp under csTableIo too, so a copy's stamp is never older than what it
// holds. A lookup needs no section: it finds the copy labelled with the
// stamp the file has now, or reads the file. Up to 4 MB a table: the short
// records of a table of some 10^5 all stay, so that a walk in index order
// (one record a step) reads the file once, not again at every step.
constexpr std::uint32_t kKeptBytes = 4u << 20;
constexpr std::uint32_t kKeptHead = 16;   // stamp (8 bytes), record number (4), 4 unused
constexpr std::uint32_t kLine = 64;

// Bytes of a slot: the head and the record, up to a line rounded to a power
// of two (no slot straddles two lines), beyond it to whole lines.
std::uint32_t KeptStride(std::uint32_t ulLen)
{
    const std::uint32_t n = kKeptHead + ulLen;
    if (n > kLine) return (n + kLine - 1) & ~(kLine - 1);
    std::uint32_t s = 32;
    while (s < n) s *= 2;
    return s;
}

// Whether a table keeps copies of its records.
bool KeepsRecords(const OPEN_TABLE &t)
{
    return t.ucLockingMode == LOCKING_SERVER_ONLY && t.ulRecordLength != 0 && t.ulRecordLength <= kKeptBytes / 64;
}

// The head line of a layout.
struct KEPT_HEAD {
    std::uint32_t ulSlots;
    std::uint32_t ulStride;
    std::uint32_t ulLength;
};

std::uint64_t LoadWord(const std::uint8_t *p)
{
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t *>(const_cast<std::uint8_t *>(p)))
        .load(std::memory_order_relaxed);
}

void StoreWord(std::uint8_t *p, std::uint64_t v)
{
    std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t *>(p)).store(v, std::memory_order_relaxed);
}

// An image of n bytes to and from the words of a slot (a short tail in
// the low bytes of the last word, without a call for a copy of a few bytes).
void CopyIn(const std::uint8_t *pucFrom, std::uint8_t *pucWords, std::uint32_t n)
{
    std::uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, pucFrom + i, 8);
        StoreWord(pucWords + i, w);
    }
    if (i == n) return;
    std::uint64_t w = 0;
    for (std::uint32_t k = 0; i + k < n; ++k) w |= std::uint64_t(pucFrom[i + k]) << (8 * k);
    StoreWord(pucWords + i, w);
}

void CopyOut(const std::uint8_t *pucWords, std::uint8_t *pucTo, std::uint32_t n)
{
    std::uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t w = LoadWord(pucWords + i);
        std::memcpy(pucTo + i, &w, 8);
    }
    if (i == n) return;
    for (std::uint64_t w = LoadWord(pucWords + i); i < n; ++i, w >>= 8) pucTo[i] = std::uint8_t(w);
}

// The slot of a record in a layout.
std::uint8_t *KeptSlot(std::uint8_t *pucLayout, std::uint32_t ulRecord)
{
    KEPT_HEAD h;
    std::memcpy(&h, pucLayout, sizeof h);
    return pucLayout + kLine + std::size_t((ulRecord - 1) & (h.ulSlots - 1)) * h.ulStride;
}

// The copy of record n labelled with stamp ullStamp in its slot p of a
// layout of the table's, into pucBuffer (its bytes may change even when
// false is returned).
bool ReadKeptSlot(const OPEN_TABLE &t, const std::uint8_t *p, std::uint64_t ullStamp, std::uint32_t ulRecord,
                  std::uint8_t *pucBuffer)
{
    const KEPT_RECORDS &k = t.stKeptRecords;
    const std::uint32_t ulSeq = k.ulSeq.load(std::memory_order_acquire);
    if (ulSeq & 1) return false;
    if (LoadWord(p) != ullStamp || std::uint32_t(LoadWord(p + 8)) != ulRecord) return false;
    CopyOut(p + kKeptHead, pucBuffer, t.ulRecordLength);
    std::atomic_thread_fence(std::memory_order_acquire);
    return k.ulSeq.load(std::memory_order_relaxed) == ulSeq;
}

// The table's layout of kept copies for its record length, or null.
std::uint8_t *KeptLayout(const OPEN_TABLE &t)
{
    std::uint8_t *pucLayout = t.stKeptRecords.pucSlots.load(std::memory_order_acquire);
    if (!pucLayout) return nullptr;
    KEPT_HEAD h;
    std::memcpy(&h, pucLayout, sizeof h);
    return h.ulLength == t.ulRecordLength ? pucLayout : nullptr;   // else laid out for another record length
}

// The copy of record n labelled with the file's stamp now, into pucBuffer
// (its bytes may change even when false is returned).
bool ReadKept(OPEN_TABLE &t, std::uint32_t ulRecord, std::uint8_t *pucBuffer)
{
    const std::uint8_t *pucLayout = KeptLayout(t);
    if (!pucLayout) return false;
    const std::uint64_t ullStamp = plat::FileChangeStamp(t.hTableFile);
    return ullStamp && ReadKeptSlot(t, KeptSlot(const_cast<std::uint8_t *>(pucLayout), ulRecord), ullStamp, ulRecord,
                                    pucBuffer);
}

// Lays out slots for the table's records (as many as records, at least 64,
// a power of two, within the budget) unless the layout in use has enough;
// under csTableIo. The layout, or null without memory. Layouts of 2 MB and
// more lie on huge-page bounds and are advised as such (advice only).
std::uint8_t *SizeKeptSlots(OPEN_TABLE &t, std::uint32_t ulStride)
{
    KEPT_RECORDS &k = t.stKeptRecords;
    const std::uint32_t ulBudget = kKeptBytes / ulStride;
    std::uint32_t ulWanted = 64;
    while (ulWanted < t.ulRecordCount && ulWanted * 2 <= ulBudget) ulWanted *= 2;
    while (ulWanted > ulBudget && ulWanted > 1) ulWanted /= 2;
    std::uint8_t *pucLayout = k.pucSlots.load(std::memory_order_relaxed);
    if (pucLayout) {
        KEPT_HEAD h;
        std::memcpy(&h, pucLayout, sizeof h);
        if (h.ulLength == t.ulRecordLength && h.ulSlots >= ulWanted) return pucLayout;
    }
    constexpr std::size_t kHuge = std::size_t(2) << 20;
    const std::size_t nBytes = kLine + std::size_t(ulWanted) * ulStride;
    const std::size_t nAlign = nBytes >= kHuge ? kHuge : kLine;
    const std::size_t nRounded = (nBytes + nAlign - 1) / nAlign * nAlign;
    KEPT_RECORDS::BUFFER p(static_cast<std::uint8_t *>(std::aligned_alloc(nAlign, nRounded)));
    if (!p) return nullptr;
    try {
        k.vBuffers.reserve(k.vBuffers.size() + 1);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    if (nAlign == kHuge) ::madvise(p.get(), nRounded, MADV_HUGEPAGE);
    std::memset(p.get(), 0, nRounded);
    const KEPT_HEAD h{ulWanted, ulStride, t.ulRecordLength};
    std::memcpy(p.get(), &h, sizeof h);
    pucLayout = p.get();
    k.vBuffers.push_back(std::move(p));
    k.pucSlots.store(pucLayout, std::memory_order_release);
    return pucLayout;
}

// Keeps the image just read from the file under the stamp taken before the
// read; under csTableIo.
void KeepRecord(OPEN_TABLE &t, std::uint32_t ulRecord, const std::uint8_t *pucImage, std::uint64_t ullStamp)
{
    const std::uint32_t ulLen = t.ulRecordLength;
    std::uint8_t *pucLayout = SizeKeptSlots(t, KeptStride(ulLen));
    if (!pucLayout) return;   // no copies: the file is read every time
    KEPT_RECORDS &k = t.stKeptRecords;
    std::uint8_t *p = KeptSlot(pucLayout, ulRecord);
    const std::uint32_t ulSeq = k.ulSeq.load(std::memory_order_relaxed);
    k.ulSeq.store(ulSeq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    StoreWord(p, ullStamp);
    StoreWord(p + 8, ulRecord);
    CopyIn(pucImage, p + kKeptHead, ulLen);
    k.ulSeq.store(ulSeq + 2, std::memory_order_release);
}

INTERNAL_ERROR ReadRecordAlone(OPEN_TABLE &t, std::uint32_t ulRecord, std::uint8_t *pucBuffer)
{
    const std::uint32_t ulLen = t.ulRecordLength;
    const std::uint64_t ullOffset = RecordOffset(t, ulRecord);
    if (!KeepsRecords(t)) return ReadExact(t, pucBuffer, ulLen, ullOffset);
    if (ReadKept(t, ulRecord, pucBuffer)) return 0;
    plat::CsGuard g(t.csTableIo);
    // Once more where no slot is being written: a look that met a write of
    // another slot did not count.
    if (ReadKept(t, ulRecord, pucBuffer)) return 0;
    const std::uint64_t ullStamp = plat::FileChangeStamp(t.hTableFile);
    if (!plat::ReadFileAtExact(t.hTableFile, pucBuffer, ulLen, ullOffset)) return TblLogged(ERR_FILE_READ, 0, t.acTableName);
    if (ullStamp) KeepRecord(t, ulRecord, pucBuffer, ullStamp);
    return 0;
}

// Positioned read of up to n bytes; *pulDone what was read.
INTERNAL_ERROR ReadUpTo(OPEN_TABLE &t, void *pv, std::uint32_t n, std::uint64_t ullOffset, std::uint32_t *pulDone)
{
    plat::CsGuard g(t.csTableIo);
    if (!plat::ReadFileAt(t.hTableFile, pv, n, ullOffset, pulDone)) return TblLogged(ERR_FILE_READ, 0, t.acTableName);
    return 0;
}

INTERNAL_ERROR WriteExact(OPEN_TABLE &t, const void *pv, std::uint32_t n, std::uint64_t ullOffset)
{
    return plat::WriteFileAtExact(t.hTableFile, pv, n, ullOffset, &t.csTableIo)
               ? 0
               : TblLogged(ERR_FILE_WRITE, 0, t.acTableName);
}

// Records that fit the cache block.
std::uint32_t CacheCapacity(const OPEN_TABLE &t)
{
    return t.ulRecordLength ? RECORD_CACHE_BYTES / t.ulRecordLength : 0;
}

// The work area behind a connection's handle, without logging (0 when none).
std::uint32_t QuietWorkArea(std::uint32_t ulConnection, std::uint16_t usHandle)
{
    if (!gpstUserTable || ulConnection >= gulUserTableEntries) return 0;
    const USER_ENTRY &u = gpstUserTable[ulConnection];
    if (!u.pulHandleArray || usHandle == 0 || usHandle >= u.usHandleCapacity) return 0;
    const std::uint32_t ulWa = u.pulHandleArray[usHandle];
    return ulWa < gulWorkAreaTableSize ? ulWa : 0;
}

// First byte of the enciphered part of a record.
std::uint32_t CipherStart(const OPEN_TABLE &t)
{
    return t.ucTableType == TBL_TYPE_JXB ? 1u + t.usRecordPrefix : 1u;
}

// Puts the file back as it was before an append that failed part-way: the
// records end at the old count, with the end-of-file byte after them.
void UndoAppendedSpace(OPEN_TABLE &t, std::uint32_t ulOldCount)
{
    {
        plat::CsGuard g(t.csTableIo);
        const std::uint64_t ullEnd = EndOfRecords(t, ulOldCount);
        std::uint64_t ullSize = 0;
        const std::uint64_t ullKeep = t.ucTableType == TBL_TYPE_DBF ? ullEnd + 1 : ullEnd;
        // Space left behind would come back as a record when a later open or
        // refresh takes the count from the file size: logged, as nothing
        // else reports it (the append answers its own error).
        if (!plat::GetFileSize(t.hTableFile, &ullSize))
            LOG_ERROR(ERR_BAD_FILE_HANDLE, 0, t.acTableName);
        else if (ullSize > ullKeep && !plat::SetEndOfFileAt(t.hTableFile, ullKeep))
            LOG_ERROR(ERR_SET_END_OF_FILE, 0, t.acTableName);
    }
    {
        plat::CsGuard g(gcsTableHeader);
        t.ulRecordCount = ulOldCount;
    }
    if (t.ucTableType == TBL_TYPE_DBF) (void)DbfWriteEof(t, false);   // logs its own failure
}

bool AllBytes(const std::uint8_t *p, std::uint32_t n, std::uint8_t b)
{
    for (std::uint32_t i = 0; i < n; ++i)
        if (p[i] != b) return false;
    return true;
}

// One memo reference of a record: block and length.
struct MEMO_REF {
    std::uint32_t ulBlock;
    std::uint32_t ulLength;
};

// The non-empty memo references of a JXB record image.
void CollectJxbRefs(const OPEN_TABLE &t, const std::uint8_t *pucImage, std::vector<MEMO_REF> &out)
{
    for (std::uint16_t i = 0; i < t.usNumFields; ++i) {
        const COLUMN_ENTRY &c = t.pstColumns[i];
        if (std::uint32_t(c.usOffset) + c.usLength > t.ulRecordLength) continue;
        const std::uint8_t *f = pucImage + c.usOffset;
        if (c.usType == JXB_MEMO || c.usType == JXB_BINARY || c.usType == JXB_IMAGE) {
            if (c.usLength < 8) continue;
            const MEMO_REF r{plat::GetU32(f), plat::GetU32(f + 4)};
            if (r.ulBlock && r.ulLength) out.push_back(r);
        } else if (c.usType == JXB_VARCHAR && c.usLength >= 6) {
            const std::uint8_t *tail = f + c.usLength - 6;
            if (AllBytes(tail, 6, ' ') || AllBytes(tail, 6, 0)) continue;
            // The u16 counts the bytes kept in the field too.
            const std::uint32_t ulTotal = plat::GetU16(tail + 4), ulInline = c.usLength - 6u;
            const MEMO_REF r{plat::GetU32(tail), ulTotal > ulInline ? ulTotal - ulInline : 0};
            if (r.ulBlock && r.ulLength) out.push_back(r);
        }
    }
}

} // namespace

void KEPT_RECORDS::FREE::operator()(std::uint8_t *p) const noexcept { std::free(p); }

// ---- helpers -----------------------------------------------------------------------

bool TblRecordHasMemoValues(const OPEN_TABLE &t, const std::uint8_t *pucImage)
{
    if (t.ucTableType == TBL_TYPE_JXB) {
        std::vector<MEMO_REF> refs;
        CollectJxbRefs(t, pucImage, refs);
        return !refs.empty();
    }
    for (std::uint16_t i = 0; i < t.usNumFields; ++i) {
        const COLUMN_ENTRY &c = t.pstColumns[i];
        if (std::uint32_t(c.usOffset) + c.usLength > t.ulRecordLength) continue;
        const char k = char(c.usType & 0xDF);
        const bool bMemo = k == 'M' || k == 'G' || k == 'P' || (k == 'B' && c.usLength == 10);
        if (!bMemo) continue;
        const std::uint8_t *f = pucImage + c.usOffset;
        if (c.usLength == 4) {
            if (plat::GetU32(f) != 0) return true;
            continue;
        }
        // Block numbers in text: blanks, zeros and NULs mean no value.
        for (std::uint16_t j = 0; j < c.usLength; ++j)
            if (f[j] != ' ' && f[j] != '0' && f[j] != 0) return true;
    }
    return false;
}

std::uint8_t TblRecordMark(const OPEN_TABLE &t, const std::uint8_t *pucImage)
{
    // The column of an enciphered record is enciphered with the rest: such
    // a record carries its mark in the status byte.
    if (t.ucTableType == TBL_TYPE_DBF && t.ulTpsColumnOffset && t.ulTpsColumnOffset < t.ulRecordLength &&
        !TblIsRecordEncrypted(pucImage[0], t.ucTableType))
        return pucImage[t.ulTpsColumnOffset];
    return pucImage[0];
}

// ---- counts ---------------------------------------------------------------------

INTERNAL_ERROR TblRefreshCountFromSize(std::uint32_t ulTable)
{
    OPEN_TABLE *pt = TableOf(ulTable);
    if (!pt) return ERR_OPEN_TABLE_TABLE;
    OPEN_TABLE &t = *pt;
    if (t.ulRecordLength == 0) return 0;
    std::uint64_t ullSize = 0;
    {
        plat::CsGuard g(t.csTableIo);
        if (!plat::GetFileSize(t.hTableFile, &ullSize)) return TblLogged(ERR_BAD_FILE_HANDLE, 0, t.acTableName);
    }
    if (ullSize <= t.ulHeaderLength) return 0;
    std::uint64_t ullCount = (ullSize - t.ulHeaderLength) / t.ulRecordLength;
    if (ullCount > 0xFFFFFFFFull) ullCount = 0xFFFFFFFFull;
    plat::CsGuard g(gcsTableHeader);
    if (ullCount > t.ulRecordCount) t.ulRecordCount = std::uint32_t(ullCount);
    return 0;
}

INTERNAL_ERROR MoveRefreshRecordCount(std::uint32_t ulTable, bool *pbChanged)
{
    if (pbChanged) *pbChanged = false;
    OPEN_TABLE *pt = TableOf(ulTable);
    if (!pt) return ERR_OPEN_TABLE_TABLE;
    OPEN_TABLE &t = *pt;
    if (!t.usShared || t.ucLockingMode == LOCKING_SERVER_ONLY) return 0;
    const std::uint32_t ulBefore = t.ulRecordCount;
    const INTERNAL_ERROR e = TblRefreshCountFromSize(ulTable);
    if (e) return e;
    if (pbChanged) *pbChanged = t.ulRecordCount != ulBefore;
    return 0;
}

// ---- header rewrites ---------------------------------------------------------------

INTERNAL_ERROR DbfWriteHeader(std::uint32_t ulTable, std::uint32_t ulFlags, std::uint32_t ulValue)
{
    OPEN_TABLE *pt = TableOf(ulTable);
    if (!pt) return ERR_OPEN_TABLE_TABLE;
    OPEN_TABLE &t = *pt;
    if (ulFlags & ~(TBL_HEADER_COUNT | TBL_HEADER_FLAGS)) return TblLogged(ERR_BAD_FLAGS, 0, t.acTableName);
    plat::CsGuard g(gcsTableHeader);
    if (ulFlags & TBL_HEADER_COUNT) {
        // The same count again (a write-back after our own append) is
        // already in the file.
        if (!t.ucHeaderCountKnown || t.ulHeaderCountOnDisk != ulValue) {
            std::uint8_t b[4];
            plat::PutU32(b, ulValue);
            t.ucHeaderCountKnown = 0;   // a failed write leaves the bytes unknown
            if (const INTERNAL_ERROR e = WriteExact(t, b, 4, DBF_OFS_RECORD_COUNT)) return e;
            t.ulHeaderCountOnDisk = ulValue;
            t.ucHeaderCountKnown = 1;
        }
        t.ulRecordCount = ulValue;
    }
    if (ulFlags & TBL_HEADER_FLAGS) {
        if (const INTERNAL_ERROR e = WriteExact(t, &t.ucTableFlags, 1, DBF_OFS_TABLE_FLAGS)) return e;
    }
    std::uint8_t aucToday[3];
    LoginGetToday(aucToday);
    if (aucToday[1] != 0 && std::memcmp(aucToday, t.acLastUpdate, 3) != 0) {
        if (const INTERNAL_ERROR e = WriteExact(t, aucToday, 3, DBF_OFS_DATE)) return e;
        std::memcpy(t.acLastUpdate, aucToday, 3);
    }
    t.ucHeaderChanged = 1;
    return 0;
}

INTERNAL_ERROR DbfWriteJxbHeader(bool bLockHeader, std::uint32_t ulTable, std::uint32_t ulFlags,
                                 std::uint32_t ulCount, std::uint32_t ulFirstFree, std::uint32_t ulFreeCount,
                                 std::uint32_t ulConnection)
{
    OPEN_TABLE *pt = TableOf(ulTable);
    if (!pt) return ERR_OPEN_TABLE_TABLE;
    OPEN_TABLE &t = *pt;
    if (ulFlags & ~(TBL_HEADER_COUNT | TBL_HEADER_FREE_LIST | TBL_HEADER_AUTOINC))
        return TblLogged(ERR_BAD_FLAGS, ulConnection, t.acTableName);
    std::unique_ptr<plat::CsGuard> pGuard;
    if (bLockHeader) pGuard = std::make_unique<plat::CsGuard>(gcsTableHeader);
    if (ulFlags & TBL_HEADER_COUNT) {
        std::uint8_t b[4];
        plat::PutU32(b, ulCount);
        if (const INTERNAL_ERROR e = WriteExact(t, b, 4, JXB_OFS_RECORD_COUNT)) return e;
        t.ulRecordCount = ulCount;
    }
    if (ulFlags & TBL_HEADER_FREE_LIST) {
        std::uint8_t b[16] = {};
        plat::PutU32(b, ulFirstFree);
        plat::PutU32(b + 8, ulFreeCount);
        if (const INTERNAL_ERROR e = WriteExact(t, b, 16, JXB_OFS_FIRST_FREE)) return e;
        t.ulFirstFreeRecord = ulFirstFree;
        t.ulFreeRecordCount = ulFreeCount;
    }
    if ((ulFlags & TBL_HEADER_AUTOINC) && t.ulAutoIncOffset) {
        std::uint8_t b[4];
        plat::PutU32(b, t.ulNextAutoInc + 1);
        if (const INTERNAL_ERROR e = WriteExact(t, b, 4, JXB_OFS_NEXT_AUTOINC)) return e;
        ++t.ulNextAutoInc;
    }
    t.ucHeaderChanged = 1;
    return 0;
}

// ---- record cache -------------------------------------------------------------------

INTERNAL_ERROR TblAllocRecordCache(std::uint32_t ulTable, bool bDiscard, bool bPrivate)
{
    OPEN_TABLE *pt = TableOf(ulTable);
    if (!pt) return ERR_OPEN_TABLE_TABLE;
    OPEN_TABLE &t = *pt;
    if (t.pstRecordCache) return 0;
    if (!bDiscard && !bPrivate && (t.usUseCount > 1 || t.usShared)) return 0;
    // A record longer than the block could never be cached; such a table
    // simply appends to the file.
    if (CacheCapacity(t) == 0) return 0;
    auto *pCache = new (std::nothrow) RECORD_CACHE;
    if (!pCache) return TblLogged(ERR_NO_MEMORY, 0, t.acTableName);
    pCache->ulBase = t.ulRecordCount;
    pCache->ulDiscard = bDiscard ? 1 : 0;
    pCache->ulHeld = 0;
    t.pstRecordCache = pCache;
    t.ucNoTransaction = 1;
    return 0;
}

INTERNAL_ERROR TblFlushRecordCache(std::uint32_t ulTable, std::uint32_t ulConnection, bool bFinal)
{
    OPEN_TABLE *pt = TableOf(ulTable);
    if (!pt) return ERR_OPEN_TABLE_TABLE;
    OPEN_TABLE &t = *pt;
    RECORD_CACHE *c = t.pstRecordCache;
    if (!c) return 0;
    if (c->ulHeld) {
        if (!bFinal && std::uint64_t(c->ulHeld + 1) * t.ulRecordLength <= RECORD_CACHE_BYTES) return 0;
        const std::uint32_t ulBytes = c->ulHeld * t.ulRecordLength;
        if (const INTERNAL_ERROR e = WriteExact(t, c->aucRecords, ulBytes, EndOfRecords(t, c->ulBase))) return e;
        c->ulBase += c->ulHeld;
        c->ulHeld = 0;
    }
    if (!bFinal) return 0;
    if (t.ucTableType == TBL_TYPE_JXB) {
        // The header write raises the counter; lower it first so that the
        // stored value is the current one (only a table with an autoinc
        // column has its counter raised).
        const std::uint32_t ulFlags = TBL_HEADER_COUNT | (t.ulAutoIncOffset ? TBL_HEADER_AUTOINC : 0);
        plat::CsGuard g(gcsTableHeader);
        if (t.ulAutoIncOffset) --t.ulNextAutoInc;
        const INTERNAL_ERROR e = DbfWriteJxbHeader(false, ulTable, ulFlags, t.ulRecordCount, 0, 0, ulConnection);
        if (e && t.ulAutoIncOffset) ++t.ulNextAutoInc;
        return e;
    }
    if (const INTERNAL_ERROR e = DbfWriteHeader(ulTable, TBL_HEADER_COUNT, t.ulRecordCount)) return e;
    return DbfWriteEof(t, false);
}

INTERNAL_ERROR TblFreeRecordCache(std::uint32_t ulTable, std::uint32_t ulConnection)
{
    OPEN_TABLE *pt = TableOf(ulTable);
    if (!pt) return ERR_OPEN_TABLE_TABLE;
    OPEN_TABLE &t = *pt;
    RECORD_CACHE *c = t.pstRecordCache;
    if (!c) return 0;
    INTERNAL_ERROR e = 0;
    if (!c->ulDiscard) {
        e = TblFlushRecordCache(ulTable, ulConnection, true);
    }
    if (c->ulDiscard || e) {
        // Records that never reached the file do not count.
        plat::CsGuard g(gcsTableHeader);
        t.ulRecordCount = c->ulBase;
    }
    delete c;
    t.pstRecordCache = nullptr;
    return e;
}

// ---- reading and writing -------------------------------------------------------------

DBF_KEPT_READER::DBF_KEPT_READER(std::uint32_t ulTable)
{
    if (!gpstFileTable || ulTable == 0 || ulTable >= gulFileTableSize) return;
    OPEN_TABLE &t = gpstFileTable[ulTable];
    if (t.usUseCount == 0 || !KeepsRecords(t)) return;
    const std::uint8_t *pucLayout = KeptLayout(t);
    if (!pucLayout) return;
    ullStamp_ = plat::FileChangeStamp(t.hTableFile);
    if (!ullStamp_) return;
    KEPT_HEAD h;
    std::memcpy(&h, pucLayout, sizeof h);
    pucSlots_ = pucLayout + kLine;
    ulMask_ = h.ulSlots - 1;
    ulStride_ = h.ulStride;
    ulLastByte_ = kKeptHead + t.ulRecordLength - 1;
    bTwoLines_ = kKeptHead + t.ulRecordLength > kLine;
    pstTable_ = &t;
}

bool DBF_KEPT_READER::Read(std::uint32_t ulRecord, std::uint8_t *pucBuffer) const
{
    if (!pstTable_) return false;
    const OPEN_TABLE &t = *pstTable_;
    // Only what DbfReadRecord would take from the file and give as it is:
    // a record within the count, not in the write-behind cache, unmarked.
    if (ulRecord == 0 || ulRecord > t.ulRecordCount) return false;
    if (const RECORD_CACHE *c = t.pstRecordCache; c && c->ulHeld && ulRecord > c->ulBase) return false;
    if (!ReadKeptSlot(t, Slot(ulRecord), ullStamp_, ulRecord, pucBuffer)) return false;
    return (TblRecordMark(t, pucBuffer) & (JXB_STATUS_TPS_APPENDED | JXB_STATUS_TPS_CHANGED)) == 0;
}

namespace {

// DbfReadRecordRaw on a table already looked up.
INTERNAL_ERROR ReadRaw(OPEN_TABLE &t, std::uint32_t ulRecord, std::uint8_t *pucBuffer, READ_AHEAD_BLOCK *pstBlock)
{
    const std::uint32_t ulLen = t.ulRecordLength;
    if (ulRecord == 0) return TblLogged(kBadRecord, 0, t.acTableName);
    const RECORD_CACHE *c = t.pstRecordCache;
    // Cached records.
    if (c && c->ulHeld && ulRecord > c->ulBase) {
        const std::uint32_t ulSlot = ulRecord - c->ulBase;
        if (ulSlot > c->ulHeld) return TblLogged(kBadRecord, 0, t.acTableName);
        std::memcpy(pucBuffer, c->aucRecords + std::size_t(ulSlot - 1) * ulLen, ulLen);
        return 0;
    }
    // The read-ahead block already holds it.
    if (pstBlock && pstBlock->pucBuffer && pstBlock->ulFirst && ulRecord >= pstBlock->ulFirst &&
        ulRecord <= pstBlock->ulLast) {
        std::memcpy(pucBuffer, pstBlock->pucBuffer + std::size_t(ulRecord - pstBlock->ulFirst) * ulLen, ulLen);
        return 0;
    }
    // One record.
    if (!pstBlock || !pstBlock->pucBuffer || pstBlock->ulToCome <= 1 || pstBlock->ulCapacity <= 1)
        return ReadRecordAlone(t, ulRecord, pucBuffer);
    // A run into the block.
    std::uint32_t ulFirst = 0;
    std::uint32_t ulCount = 0;
    if (pstBlock->lDirection > 0) {
        ulFirst = ulRecord;
        std::uint32_t ulEnd = t.ulRecordCount;
        if (c && c->ulHeld && c->ulBase < ulEnd) ulEnd = c->ulBase;
        ulCount = ulEnd >= ulRecord ? ulEnd - ulRecord + 1 : 1;
        if (ulCount > pstBlock->ulCapacity) ulCount = pstBlock->ulCapacity;
    } else {
        ulCount = pstBlock->ulCapacity < ulRecord ? pstBlock->ulCapacity : ulRecord;
        ulFirst = ulRecord - ulCount + 1;
    }
    std::uint32_t ulDone = 0;
    if (const INTERNAL_ERROR e =
            ReadUpTo(t, pstBlock->pucBuffer, ulCount * ulLen, RecordOffset(t, ulFirst), &ulDone))
        return e;
    const std::uint32_t ulGot = ulDone / ulLen;
    if (ulGot == 0 || ulFirst + ulGot - 1 < ulRecord) {
        pstBlock->ulFirst = pstBlock->ulLast = 0;
        return TblLogged(ERR_FILE_READ, 0, t.acTableName);
    }
    pstBlock->ulFirst = ulFirst;
    pstBlock->ulLast = ulFirst + ulGot - 1;
    std::memcpy(pucBuffer, pstBlock->pucBuffer + std::size_t(ulRecord - ulFirst) * ulLen, ulLen);
    return 0;
}

} // namespace

INTERNAL_ERROR DbfReadRecordRaw(std::uint32_t ulTable, std::uint32_t ulRecord, std::uint8_t *pucBuffer,
                                READ_AHEAD_BLOCK *pstBlock)
{
    OPEN_TABLE *pt = TableOf(ulTable);
    if (!pt) return ERR_OPEN_TABLE_TABLE;
    return ReadRaw(*pt, ulRecord, pucBuffer, pstBlock);
}

namespace {

// The record as stored, through the checks of DbfReadRecord; *pbMarked
// whether a transaction marked it.
INTERNAL_ERROR ReadChecked(std::uint32_t ulTable, std::uint32_t ulRecord, std::uint8_t *pucBuffer,
                           READ_AHEAD_BLOCK *pstBlock, std::uint32_t ulConnection, OPEN_TABLE **ppt, bool *pbMarked)
{
    *pbMarked = false;
    OPEN_TABLE *pt = TableOf(ulTable);
    *ppt = pt;
    if (!pt) return ERR_OPEN_TABLE_TABLE;
    OPEN_TABLE &t = *pt;
    if (ulRecord == 0 || ulRecord > t.ulRecordCount) {
        if (const INTERNAL_ERROR e = MoveRefreshRecordCount(ulTable, nullptr)) return e;
        if (ulRecord == 0 || ulRecord > t.ulRecordCount) return TblLogged(ERR_BAD_RECORD_NUMBER, ulConnection, t.acTableName);
    }
    if (const INTERNAL_ERROR e = ReadRaw(t, ulRecord, pucBuffer, pstBlock)) return e;
    // The mark is in the copy just read: an unmarked record needs neither
    // the transaction state nor its lock (taken only for marked ones).
    *pbMarked = (TblRecordMark(t, pucBuffer) & (JXB_STATUS_TPS_APPENDED | JXB_STATUS_TPS_CHANGED)) != 0;
    return 0;
}

} // namespace

INTERNAL_ERROR DbfReadRecordUnpositioned(std::uint32_t ulTable, std::uint32_t ulRecord, std::uint8_t *pucBuffer,
                                         READ_AHEAD_BLOCK *pstBlock, std::uint32_t ulConnection, bool *pbMarked)
{
    OPEN_TABLE *pt = nullptr;
    return ReadChecked(ulTable, ulRecord, pucBuffer, pstBlock, ulConnection, &pt, pbMarked);
}

INTERNAL_ERROR DbfReadRecord(std::uint32_t ulTable, std::uint32_t ulRecord, std::uint8_t *pucBuffer,
                             READ_AHEAD_BLOCK *pstBlock, std::uint32_t ulConnection, std::uint16_t usHandle,
                             std::uint8_t ucPad)
{
    OPEN_TABLE *pt = nullptr;
    bool bMarked = false;
    if (const INTERNAL_ERROR e = ReadChecked(ulTable, ulRecord, pucBuffer, pstBlock, ulConnection, &pt, &bMarked))
        return e;
    if (!bMarked) return 0;
    OPEN_TABLE &t = *pt;
    plat::CsGuard g(gcsTps);
    // A mark is only real while the table's visibility list holds the
    // record; a mark left behind by a crash or written by a client is not a
    // reason to hide or replace the record.
    if (!t.pstTpsVisibility || !gpfnTpsCheckVisibility) return 0;
    const INTERNAL_ERROR e = gpfnTpsCheckVisibility(ulConnection, ulTable, usHandle, ulRecord, pucBuffer, ucPad);
    if (e && e != ERR_RECORD_NOT_VISIBLE) LOG_ERROR(e, ulConnection, t.acTableName);
    return e;
}

INTERNAL_ERROR TblReadRecordForWrite(std::uint32_t ulTable, std::uint32_t ulWorkArea, std::uint32_t ulRecord,
                                     std::uint8_t *pucBuffer)
{
    OPEN_TABLE *pt = TableOf(ulTable);
    if (!pt) return ERR_OPEN_TABLE_TABLE;
    OPEN_TABLE &t = *pt;
    const WORK_AREA *w = ulWorkArea && ulWorkArea < gulWorkAreaTableSize ? &gpstWorkAreaTable[ulWorkArea] : nullptr;
    // A table with the "vqs_tps" column keeps a byte of the stored image
    // that is not ours alone to know; it is read.
    if (w && ulRecord != 0 && w->ulBlankAppend == ulRecord && t.ucTableType == TBL_TYPE_DBF && !t.pstRecordCache &&
        t.ulTpsColumnOffset == 0 && w->ullBlankAppendStamp == plat::FileChangeStamp(t.hTableFile)) {
        DbfBlankRecord(t, pucBuffer, t.ulRecordLength);
        return 0;
    }
    return DbfReadRecordRaw(ulTable, ulRecord, pucBuffer, nullptr);
}

INTERNAL_ERROR DbfWriteRecord(std::uint32_t ulTable, std::uint32_t ulRecord, const std::uint8_t *pucImage)
{
    OPEN_TABLE *pt = TableOf(ulTable);
    if (!pt) return ERR_OPEN_TABLE_TABLE;
    OPEN_TABLE &t = *pt;
    if (ulRecord == 0 || ulRecord > t.ulRecordCount) {
        if (const INTERNAL_ERROR e = MoveRefreshRecordCount(ulTable, nullptr)) return e;
        if (ulRecord == 0 || ulRecord > t.ulRecordCount) return TblLogged(kBadRecord, 0, t.acTableName);
    }
    RECORD_CACHE *c = t.pstRecordCache;
    if (c && ulRecord > c->ulBase) {
        const std::uint32_t ulSlot = ulRecord - c->ulBase;
        if (ulSlot > c->ulHeld) return TblLogged(kBadRecord, 0, t.acTableName);
        std::memcpy(c->aucRecords + std::size_t(ulSlot - 1) * t.ulRecordLength, pucImage, t.ulRecordLength);
    } else if (const INTERNAL_ERROR e = WriteExact(t, pucImage, t.ulRecordLength, RecordOffset(t, ulRecord))) {
        return e;
    }
    t.ucHeaderChanged = 1;
    return 0;
}

INTERNAL_ERROR DbfWriteBlankRecord(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint32_t ulRecord,
                                   bool bEndMark)
{
    OPEN_TABLE *pt = TableOf(ulTable);
    if (!pt) return ERR_OPEN_TABLE_TABLE;
    OPEN_TABLE &t = *pt;
    if (ulRecord == 0) return TblLogged(kBadRecord, ulConnection, t.acTableName);
    bEndMark = bEndMark && t.ucTableType == TBL_TYPE_DBF;
    std::vector<std::uint8_t> rec;
    try {
        rec.resize(std::size_t(t.ulRecordLength) + (bEndMark ? 1 : 0));
    } catch (const std::bad_alloc &) {
        return TblLogged(ERR_NO_MEMORY, ulConnection, t.acTableName);
    }
    DbfBlankRecord(t, rec.data(), t.ulRecordLength);
    if (bEndMark) rec[t.ulRecordLength] = DBF_EOF_MARK;
    if (t.ucTableType == TBL_TYPE_JXB) {
        // Counts as deleted until its work area writes it back.
        rec[0] = JXB_STATUS_DELETED;
        if (t.ulAutoIncOffset && t.ulAutoIncOffset + 4 <= t.ulRecordLength)
            plat::PutU32(rec.data() + t.ulAutoIncOffset, t.ulNextAutoInc);
    }
    if (const INTERNAL_ERROR e = WriteExact(t, rec.data(), std::uint32_t(rec.size()), RecordOffset(t, ulRecord)))
        return e;
    t.ucHeaderChanged = 1;
    return 0;
}

// ---- append locks ----------------------------------------------------------------------

INTERNAL_ERROR TblLockForAppend(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint16_t usHandle,
                                bool *pbTaken)
{
    *pbTaken = false;
    if (!TableOf(ulTable)) return ERR_OPEN_TABLE_TABLE;
    // One pass under the lock table's section: the work area's own file
    // lock, else the append lock.
    return LockAcquireAppend(ulConnection, usHandle, ulTable, pbTaken);
}

INTERNAL_ERROR TblUnlockForAppend(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint16_t usHandle)
{
    return LockReleaseLocks(ulConnection, usHandle, ulTable, LOCK_MODE_APPEND, 1, nullptr);
}

// ---- free-record chain ----------------------------------------------------------------------

INTERNAL_ERROR TblPopFreeRecord(std::uint32_t ulTable, std::uint32_t *pulRecord, bool *pbReused,
                                std::uint32_t ulConnection)
{
    *pulRecord = 0;
    *pbReused = false;
    OPEN_TABLE *pt = TableOf(ulTable);
    if (!pt) return ERR_OPEN_TABLE_TABLE;
    OPEN_TABLE &t = *pt;
    plat::CsGuard g(gcsTableHeader);
    const std::uint32_t d = t.ulFirstFreeRecord;
    if (d == 0) return 0;
    bool bBroken = t.ulFreeRecordCount == 0 || d > t.ulRecordCount || t.ulRecordLength < 5;
    std::vector<std::uint8_t> rec(t.ulRecordLength ? t.ulRecordLength : 1);
    if (!bBroken) {
        const INTERNAL_ERROR e = DbfReadRecordRaw(ulTable, d, rec.data(), nullptr);
        bBroken = e != 0 || !TblIsRecordDeleted(rec[0], t.ucTableType);
    }
    if (bBroken) {
        // A broken chain never fails an append: it is emptied and the
        // record goes to the end.
        LOG_ERROR(kCorrupt, ulConnection, t.acTableName);
        return DbfWriteJxbHeader(false, ulTable, TBL_HEADER_FREE_LIST, 0, 0, 0, ulConnection);
    }
    const std::uint32_t ulNext = plat::GetU32(rec.data() + 1);
    if (const INTERNAL_ERROR e =
            DbfWriteJxbHeader(false, ulTable, TBL_HEADER_FREE_LIST, 0, ulNext, t.ulFreeRecordCount - 1, ulConnection))
        return e;
    *pulRecord = d;
    *pbReused = true;
    return 0;
}

INTERNAL_ERROR TblPushFreeRecord(std::uint32_t ulTable, std::uint32_t ulRecord, std::uint32_t ulConnection)
{
    OPEN_TABLE *pt = TableOf(ulTable);
    if (!pt) return ERR_OPEN_TABLE_TABLE;
    OPEN_TABLE &t = *pt;
    plat::CsGuard g(gcsTableHeader);
    if (ulRecord != 0 && ulRecord == t.ulFirstFreeRecord) {
        LOG_ERROR(kCorrupt, ulConnection, t.acTableName);
        return 0;
    }
    // Only JXB tables keep a free-record chain; its offsets are JXB offsets.
    if (t.ucTableType != TBL_TYPE_JXB || ulRecord == 0 || ulRecord > t.ulRecordCount || t.ulRecordLength < 5)
        return TblLogged(kBadRecord, ulConnection, t.acTableName);
    std::uint8_t b[4];
    plat::PutU32(b, t.ulFirstFreeRecord);
    if (const INTERNAL_ERROR e = WriteExact(t, b, 4, RecordOffset(t, ulRecord) + 1)) return e;
    return DbfWriteJxbHeader(false, ulTable, TBL_HEADER_FREE_LIST, 0, ulRecord, t.ulFreeRecordCount + 1,
                             ulConnection);
}

INTERNAL_ERROR TblFreeRecordMemos(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint16_t usHandle,
                                  std::uint32_t ulRecord)
{
    OPEN_TABLE *pt = TableOf(ulTable);
    if (!pt) return ERR_OPEN_TABLE_TABLE;
    OPEN_TABLE &t = *pt;
    if (t.ucTableType != TBL_TYPE_JXB || t.ucMemoType == TBL_MEMO_NONE) return 0;
    std::vector<std::uint8_t> rec(t.ulRecordLength);
    if (const INTERNAL_ERROR e = DbfReadRecordRaw(ulTable, ulRecord, rec.data(), nullptr)) return e;
    if (TblIsRecordEncrypted(rec[0], t.ucTableType)) {
        const std::uint32_t ulWa = QuietWorkArea(ulConnection, usHandle);
        if (!ulWa || !gpstWorkAreaTable[ulWa].ucEncryptOn || !gpstWorkAreaTable[ulWa].pstCipher) return 0;
        const std::uint32_t ulStart = CipherStart(t);
        if (ulStart < t.ulRecordLength)
            CryptDecryptBlock(ulRecord, rec.data() + ulStart, rec.data() + ulStart, gpstWorkAreaTable[ulWa].pstCipher,
                              t.ulRecordLength - ulStart);
    }
    std::vector<MEMO_REF> refs;
    CollectJxbRefs(t, rec.data(), refs);
    if (refs.empty()) return 0;
    if (!gpfnMemoReleaseValue) {
        // Without the memo layer the blocks stay allocated (space only, no data is lost).
        LOG_ERROR(ERR_INTERNAL, ulConnection, t.pszMemoFileName ? t.pszMemoFileName : t.acTableName);
        return 0;
    }
    std::uint32_t ulLock = 0;
    if (const INTERNAL_ERROR e = LockAcquireMemo(ulTable, ulConnection, usHandle, LOCK_MODE_MEMO, &ulLock)) return e;
    INTERNAL_ERROR ulErr = 0;
    for (const MEMO_REF &r : refs) {
        ulErr = gpfnMemoReleaseValue(ulConnection, ulTable, usHandle, r.ulBlock, r.ulLength);
        if (ulErr) break;
    }
    if (const INTERNAL_ERROR e = LockReleaseMemo(ulTable, ulLock); e && !ulErr) ulErr = e;
    return ulErr;
}

INTERNAL_ERROR TblRecycleRecord(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint16_t usHandle,
                                std::uint32_t ulRecord)
{
    OPEN_TABLE *pt = TableOf(ulTable);
    if (!pt) return ERR_OPEN_TABLE_TABLE;
    OPEN_TABLE &t = *pt;
    if (t.ucTableType == TBL_TYPE_JXB) {
        // A live record, or one on the chain already, is refused before its
        // memo values go: pushed twice it would be reused twice.
        plat::CsGuard g(gcsTableHeader);
        if (!JxbRecordRecyclable(ulTable, ulRecord)) {
            LOG_ERROR(kCorrupt, ulConnection, t.acTableName);
            return 0;
        }
    }
    // The memo blocks go first, outside the header lock: releasing them waits
    // for the memo lock, and nothing waits under gcsTableHeader. Until the
    // record is on the free list nobody else can reuse it.
    if (const INTERNAL_ERROR e = TblFreeRecordMemos(ulConnection, ulTable, usHandle, ulRecord)) return e;
    {
        plat::CsGuard g(gcsTableHeader);
        if (const INTERNAL_ERROR e = TblPushFreeRecord(ulTable, ulRecord, ulConnection)) return e;
    }
    if (!t.usShared) return 0;
    bool bFileLock = false;
    {
        plat::CsGuard gl(gcsLockTable);
        const std::uint32_t ulTail = t.ulLockQueueTail;
        bFileLock = ulTail && gpstLockTable && ulTail < gulLockTableSize &&
                    gpstLockTable[ulTail].ucMode == LOCK_MODE_FILE;
    }
    if (bFileLock) return 0;
    std::uint32_t aulRecord[1] = {ulRecord};
    if (const INTERNAL_ERROR e = LockReleaseLocks(ulConnection, usHandle, ulTable, LOCK_MODE_RECORD, 1, aulRecord))
        LOG_ERROR(e, ulConnection, t.acTableName);
    return 0;
}

// ---- appending ---------------------------------------------------------------------------

INTERNAL_ERROR TblAppendRecord(std::uint32_t ulConnection, std::uint32_t ulTable, std::uint32_t ulWorkArea,
                               std::uint32_t ulLockOption, std::uint16_t usHandle, bool bKeepAppendLock,
                               TBL_APPEND_RESULT *pstResult)
{
    *pstResult = TBL_APPEND_RESULT{};
    OPEN_TABLE *pt = TableOf(ulTable);
    if (!pt) return ERR_OPEN_TABLE_TABLE;
    OPEN_TABLE &t = *pt;
    if (ulWorkArea == 0 || ulWorkArea >= gulWorkAreaTableSize) return TblLogged(ERR_WORK_AREA_TABLE, ulConnection, nullptr);
    WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
    const bool bJxb = t.ucTableType == TBL_TYPE_JXB;
    w.ulBlankAppend = 0;

    // Cached table: the record lives in memory until a flush.
    if (RECORD_CACHE *c = t.pstRecordCache) {
        if (t.ulRecordCount == 0xFFFFFFFFu) return TblLogged(kBadRecord, ulConnection, t.acTableName);
        if (const INTERNAL_ERROR e = TblFlushRecordCache(ulTable, ulConnection, false)) return e;
        const std::uint32_t n = t.ulRecordCount + 1;
        if (n - c->ulBase > CacheCapacity(t)) return TblLogged(kBadRecord, ulConnection, t.acTableName);
        std::uint8_t *pSlot = c->aucRecords + std::size_t(c->ulHeld) * t.ulRecordLength;
        // A blank record rather than zeros: a record that is never written
        // back still reads as an empty record in other xBase programs.
        DbfBlankRecord(t, pSlot, t.ulRecordLength);
        ++c->ulHeld;
        {
            plat::CsGuard g(gcsTableHeader);
            t.ulRecordCount = n;
            if (bJxb && t.ulAutoIncOffset) {
                pstResult->ulAutoInc = t.ulNextAutoInc;
                if (t.ulAutoIncOffset + 4 <= t.ulRecordLength) plat::PutU32(pSlot + t.ulAutoIncOffset, t.ulNextAutoInc);
                ++t.ulNextAutoInc;
            }
        }
        t.ucHeaderChanged = 1;
        w.ulRecordNum = n;
        w.stDescent.usDepth = kDepthNone;
        w.ucRecordBufferValid = 1;
        w.ulAppendedRecord = n;
        pstResult->ulRecord = n;
        return 0;
    }

    // Append lock.
    bool bAppendLock = false;
    if (const INTERNAL_ERROR e = TblLockForAppend(ulConnection, ulTable, usHandle, &bAppendLock)) return e;
    pstResult->bAppendLockTaken = bAppendLock;
    auto releaseAppendLock = [&]() {
        if (!bAppendLock) return;
        if (const INTERNAL_ERROR e = TblUnlockForAppend(ulConnection, ulTable, usHandle))
            LOG_ERROR(e, ulConnection, t.acTableName);
        bAppendLock = false;
        pstResult->bAppendLockTaken = false;
    };

    // The record number.
    if (const INTERNAL_ERROR e = MoveRefreshRecordCount(ulTable, nullptr)) {
        releaseAppendLock();
        return e;
    }
    std::uint32_t n = 0;
    bool bReused = false;
    if (bJxb) {
        if (const INTERNAL_ERROR e = TblPopFreeRecord(ulTable, &n, &bReused, ulConnection)) {
            releaseAppendLock();
            return e;
        }
    }
    const std::uint32_t ulOldCount = t.ulRecordCount;
    if (!bReused) {
        if (ulOldCount == 0xFFFFFFFFu) {
            releaseAppendLock();
            return TblLogged(kBadRecord, ulConnection, t.acTableName);
        }
        n = ulOldCount + 1;
    }

    // The new record's lock.
    bool bRecordLocked = false;
    auto fail = [&](INTERNAL_ERROR e) {
        if (bReused) {
            if (const INTERNAL_ERROR e2 = TblPushFreeRecord(ulTable, n, ulConnection)) LOG_ERROR(e2, ulConnection, t.acTableName);
        } else {
            UndoAppendedSpace(t, ulOldCount);
        }
        if (bRecordLocked) {
            std::uint32_t aul[1] = {n};
            if (const INTERNAL_ERROR e2 = LockReleaseLocks(ulConnection, usHandle, ulTable, LOCK_MODE_RECORD, 1, aul))
                LOG_ERROR(e2, ulConnection, t.acTableName);
            pstResult->bRecordLocked = false;
        }
        releaseAppendLock();
        return e;
    };
    {
        bool bGranted = false;
        const INTERNAL_ERROR e = LockRecordImplicit(ulConnection, usHandle, ulTable, n, ulLockOption != 0, &bGranted);
        if (e) {
            if (bReused) {
                if (const INTERNAL_ERROR e2 = TblPushFreeRecord(ulTable, n, ulConnection))
                    LOG_ERROR(e2, ulConnection, t.acTableName);
            }
            releaseAppendLock();
            return e;
        }
        bRecordLocked = bGranted;
        pstResult->bRecordLocked = bGranted;
    }

    // Logged inside a transaction, else a blank record on disk. A new DBF
    // record that gets its end-of-file mark now carries it in the same write
    // (one system call less); the cut of FLUSH_EOF_ON_APPEND must come before
    // the mark, so that keeps its own step.
    const bool bEndMarkNow = !bReused && t.ucLockingMode != LOCKING_SERVER_ONLY;
    bool bEndMarkWritten = false;
    const USER_ENTRY *pu = gpstUserTable && ulConnection < gulUserTableEntries ? &gpstUserTable[ulConnection] : nullptr;
    if (pu && pu->ucInTransaction) {
        if (!gpfnTpsLogRecordAppend) return fail(TblLogged(ERR_IN_TRANSACTION, ulConnection, t.acTableName));
        USER_ENTRY &u = gpstUserTable[ulConnection];
        if (const INTERNAL_ERROR e = gpfnTpsLogRecordAppend(ulConnection, ulTable, usHandle, n, u.ulMarkCounter))
            return fail(e);
        ++u.ulMarkCounter;
    } else {
        bEndMarkWritten = bEndMarkNow && !bJxb && gucFlushEofOnAppend == 0;
        if (const INTERNAL_ERROR e = DbfWriteBlankRecord(ulConnection, ulTable, n, bEndMarkWritten)) return fail(e);
    }

    // Count and end-of-file mark of a new record.
    if (!bReused) {
        {
            plat::CsGuard g(gcsTableHeader);
            t.ulRecordCount = n;
        }
        if (bEndMarkNow && !bEndMarkWritten) {
            if (const INTERNAL_ERROR e = DbfWriteEof(t, gucFlushEofOnAppend != 0)) return fail(e);
        }
    }

    // Header.
    if (!bJxb) {
        if (const INTERNAL_ERROR e = DbfWriteHeader(ulTable, TBL_HEADER_COUNT, n)) return fail(e);
    } else {
        plat::CsGuard g(gcsTableHeader);
        const std::uint32_t ulValue = t.ulNextAutoInc;
        const std::uint32_t ulFlags = TBL_HEADER_AUTOINC | (bReused ? 0 : TBL_HEADER_COUNT);
        if (const INTERNAL_ERROR e = DbfWriteJxbHeader(false, ulTable, ulFlags, n, 0, 0, ulConnection)) return fail(e);
        if (t.ulAutoIncOffset) {
            pstResult->ulAutoInc = ulValue;
            w.ulPendingAutoInc = ulValue;
        }
    }

    // Position.
    w.ulRecordNum = n;
    w.stDescent.usDepth = kDepthNone;
    w.ucRecordBufferValid = 1;
    w.ulAppendedRecord = n;
    pstResult->ulRecord = n;
    if (!bJxb && !(pu && pu->ucInTransaction)) {
        w.ulBlankAppend = n;
        w.ullBlankAppendStamp = plat::FileChangeStamp(t.hTableFile);
    }

    // The append lock, unless the caller keeps it.
    if (!bKeepAppendLock) releaseAppendLock();
    return 0;
}
