// Error table, assertion file, snapshot, trace file, event texts and the
// fatal start-up stop.
#include "runtime/error_log.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "client/error_codes.h"
#include "platform/byteorder.h"
#include "platform/file.h"
#include "platform/lasterror.h"
#include "platform/path.h"
#include "runtime/comm_udp.h"
#include "runtime/config.h"
#include "runtime/discovery.h"
#include "runtime/dispatch.h"
#include "runtime/request_queue.h"
#include "runtime/server_tables.h"
#include "runtime/service.h"
#include "runtime/status_record.h"

namespace {

// Field layout of one error record, shared by the table header, the record formatter and
// LogGetErrorTableFields. Each row gives name, type letter, offset within the record and width.
// LogFormatErrorRecord picks fields by index (kFields[0] to kFields[12]), so the row order is part
// of the contract as much as the offsets are.
constexpr LOG_FIELD_DESC kFields[LOG_TABLE_FIELD_COUNT] = {
    {"DATE", 'D', 1, 8},
    {"TIME", 'C', 9, 8},
    {"THREAD_NUM", 'N', 17, 8},
    {"ERR_CLASS", 'N', 25, 10},
    {"ERROR_CODE", 'N', 35, 10},
    {"JEX_SOURCE", 'C', 45, 12},
    {"SRC_LINE", 'N', 57, 5},
    {"CNNCT_NUM", 'N', 62, 5},
    {"CNNCT_NAME", 'C', 67, 15},
    {"FILENAME", 'C', 82, 50},
    {"JEX_VER", 'C', 132, 12},
    {"ENVIRONMNT", 'C', 144, 12},
    {"OS_VERSION", 'C', 156, 12},
};

// Walks the fields at compile time and checks that each begins where the one before it ended. The
// walk starts at 1 because byte 0 of a dBASE record is its deletion flag, and it has to end at the
// record size: the last field starts at 156 and is 12 wide, which gives 168.
constexpr bool FieldsAreContiguous()
{
    std::uint32_t ulNext = 1;
    for (const auto &f : kFields) {
        if (f.usOffset != ulNext)
            return false;
        ulNext += f.ucLength;
    }
    return ulNext == LOG_TABLE_RECORD_SIZE;
}
static_assert(FieldsAreContiguous(), "error table fields must fill the 168-byte record");
// A 32-byte fixed part, 13 descriptors of 32 bytes and a 2-byte terminator make 32 + 416 + 2 = 450
// bytes. Adding a field changes this size, and LogOpenErrorTable then refuses tables written with
// the old layout.
static_assert(32 + LOG_TABLE_FIELD_COUNT * 32 + 2 == LOG_TABLE_HEADER_SIZE);

constexpr std::size_t kPathMax = 1024;
// Byte positions inside the fixed part of a dBASE header. The count is a u32, the two sizes are
// u16, so the first 12 bytes of the file are enough to check its layout and find its end.
constexpr std::size_t kRecordCountOffset = 4;
constexpr std::size_t kHeaderSizeOffset = 8;
constexpr std::size_t kRecordSizeOffset = 10;
constexpr std::uint8_t kEofByte = 0x1A;

// Guards against a logger that logs through itself (an event writer that
// fails, say): the inner call is dropped instead of corrupting the open table.
thread_local bool tbInErrorLog = false;

// Borrowed pointer, not a copy: the hooks structure must stay alive for as long as it is set. With
// null, or with a null member, LogAssert falls back to the message box and to DefaultStopAndExit.
const LOG_ASSERT_HOOKS *gpstAssertHooks = nullptr;

// ---- paths ---------------------------------------------------------------------

// Settings give Windows-form or Linux paths; an unresolvable one gives an
// empty path, which every open then refuses.
std::string LocalPath(const char *pszPath)
{
    std::string strOut;
    if (!plat::PathResolve(pszPath, strOut))
        strOut.clear();
    return strOut;
}

// The failure value is ruled out before the directory bit is tested, since it is not a real set of
// attribute bits. A path that cannot be resolved is looked up as an empty path.
bool FolderExists(const char *pszFolder)
{
    std::uint32_t ulAttr = plat::GetFileAttributes(LocalPath(pszFolder));
    return ulAttr != plat::kInvalidFileAttributes && (ulAttr & plat::kFileAttributeDirectory);
}

void LocalNow(std::tm *ptm)
{
    std::time_t t = std::time(nullptr);
    // The reentrant form fills the caller's own structure, so threads that format times at once do
    // not share a static buffer.
    localtime_r(&t, ptm);
}

void OsVersionText(char *pszOut, std::size_t cb)
{
    std::uint32_t ulMajor = gulOsMajorVersion, ulMinor = gulOsMinorVersion;
    if (ulMajor == 0) {
        // Start-up has not read it yet.
        struct utsname u {};
        unsigned uMaj = 0, uMin = 0;
        // A release such as "6.8.0-45-generic" gives "6.8", because the scan stops after the
        // second number. If uname fails both numbers stay 0 and the text is "0.0". The result is
        // not stored in the globals, so start-up still sets them itself.
        if (uname(&u) == 0)
            std::sscanf(u.release, "%u.%u", &uMaj, &uMin);
        ulMajor = uMaj;
        ulMinor = uMin;
    }
    std::snprintf(pszOut, cb, "%u.%u", unsigned(ulMajor), unsigned(ulMinor));
}

// Copies text left-aligned into a blank-filled field, cut to its width.
void PutText(std::uint8_t *pucRecord, const LOG_FIELD_DESC &f, const char *pszText)
{
    // The bounded length keeps a long text out of the next field and also serves texts without a
    // NUL inside the width. A null text copies nothing, so the field keeps the blanks
    // LogFormatErrorRecord put there; this function does no filling of its own.
    std::size_t n = pszText ? strnlen(pszText, f.ucLength) : 0;
    std::memcpy(pucRecord + f.usOffset, pszText, n);
}

void PutNumber(std::uint8_t *pucRecord, const LOG_FIELD_DESC &f, long long llValue)
{
    char acNum[32];
    std::snprintf(acNum, sizeof acNum, "%lld", llValue);
    LogCopyTail(reinterpret_cast<char *>(pucRecord) + f.usOffset, f.ucLength, acNum);
}

std::string CodeText(INTERNAL_ERROR ulError)
{
    char ac[16];
    std::snprintf(ac, sizeof ac, "%u", unsigned(ErrCode(ulError)));
    return ac;
}

void ReportEventWithCode(std::uint32_t ulEventId, INTERNAL_ERROR ulError)
{
    // The string must be a named local: the array passed to SvcReportEvent points into it, so it
    // has to live until that call returns.
    std::string s = CodeText(ulError);
    const char *apsz[1] = {s.c_str()};
    SvcReportEvent(ulEventId, 1, apsz, 0, nullptr);
}

// ---- error table -----------------------------------------------------------------

void BuildTableHeader(std::uint8_t *pucHeader, std::uint32_t ulCount)
{
    // Clearing first matters for the field names: a descriptor keeps 11 bytes for a name, and
    // those not overwritten must be NUL to end it. Names may therefore have at most 10 characters.
    std::memset(pucHeader, 0, LOG_TABLE_HEADER_SIZE);
    std::tm tm {};
    LocalNow(&tm);
    pucHeader[0] = 3;
    // tm_year counts from 1900 and is stored as one byte, so 2024 is written as 124. The month is
    // counted from 0 by the C library and from 1 in the file, hence the added 1.
    pucHeader[1] = std::uint8_t(tm.tm_year);
    pucHeader[2] = std::uint8_t(tm.tm_mon + 1);
    pucHeader[3] = std::uint8_t(tm.tm_mday);
    plat::PutU32(pucHeader + kRecordCountOffset, ulCount);
    plat::PutU16(pucHeader + kHeaderSizeOffset, LOG_TABLE_HEADER_SIZE);
    plat::PutU16(pucHeader + kRecordSizeOffset, LOG_TABLE_RECORD_SIZE);
    std::uint8_t *p = pucHeader + 32;
    // Each descriptor takes 32 bytes: name at 0, type letter at 11, offset at 12, width at 16 and
    // number of decimals at 17. Decimals are 0 because every number in the table is an integer.
    for (const auto &f : kFields) {
        std::memcpy(p, f.pszName, std::strlen(f.pszName));
        p[11] = std::uint8_t(f.cType);
        plat::PutU16(p + 12, f.usOffset);
        p[16] = f.ucLength;
        p[17] = 0;
        p += 32;
    }
    // The carriage return ends the descriptor list. The zero after it is the 450th byte and is
    // counted in the header size, so record 0 starts right behind it.
    p[0] = 0x0D;
    p[1] = 0;
}

// Creates an empty table: header, then the end-of-file byte.
bool LogCreateErrorTable(const std::string &strPath)
{
    plat::File f;
    // Create-new fails when the file already exists, so of two processes that find no table one
    // creates it and the other gets an "exists" error, which LogOpenErrorTable accepts. An
    // existing table is thus not overwritten with an empty one.
    if (!plat::CreateFile(strPath, plat::kGenericRead | plat::kGenericWrite, plat::kFileShareRead,
                          plat::kCreateNew, plat::kFileAttributeNormal, f))
        return false;
    std::uint8_t aucHeader[LOG_TABLE_HEADER_SIZE];
    BuildTableHeader(aucHeader, 0);
    bool bOk = plat::WriteFileAtExact(f, aucHeader, sizeof aucHeader, 0) && plat::WriteFileAtExact(f, &kEofByte, 1, LOG_TABLE_HEADER_SIZE);
    plat::CloseHandle(f);
    // A half-written header must not remain: the next open would find the file, fail its layout
    // check and refuse to log into it. The handle is closed before the file is deleted.
    if (!bOk)
        plat::DeleteFile(strPath);
    return bOk;
}

// The error table stays open between records (opening, checking and
// closing it for each one cost more than the record). It is opened sharing
// reads and writes, so that other programs can read it at any time, and
// every record is in the file, with the header's count and the end-of-file
// byte, before the logger returns: a crash of the server loses none. It is
// opened again by its name when the log folder setting changes or the file
// lost its name (deleted, or its folder removed).
struct ERROR_TABLE_STATE {
    // Shared by every logging thread and used under gcsErrorLog, which LogInternalError and
    // ERROR_TABLE_CLOSER take. The count and header size are read again from the file for each
    // record, so between records they are no more than the last known values.
    plat::File f;
    std::string strFolder;   // the log folder setting it was opened under
    std::uint32_t ulCount = 0;
    std::uint16_t usHeaderSize = 0;
};
ERROR_TABLE_STATE gstErrorTable;

// Decides whether the open handle may be used again. It needs the same folder setting and at least
// one remaining link: a deleted file can still be written through an open handle on Linux, but
// those records would be out of reach. In the other cases the handle is closed, so that the caller
// opens by name.
bool KeptTableUsable()
{
    ERROR_TABLE_STATE &st = gstErrorTable;
    if (!st.f.IsOpen())
        return false;
    std::uint64_t ulLinks = 0;
    if (st.strFolder == gstConfigParams.acLogFolder && plat::GetFileLinkCount(st.f, &ulLinks) && ulLinks > 0)
        return true;
    plat::CloseHandle(st.f);
    return false;
}

// Opens (or keeps) the table and reads its record count: another program
// may have changed it since the last record.
bool LogOpenErrorTable()
{
    ERROR_TABLE_STATE &st = gstErrorTable;
    if (!KeptTableUsable()) {
        char acPath[kPathMax];
        // This call can empty the folder setting when the folder is gone. The setting is therefore
        // remembered after a successful open, further down; an earlier copy would differ from the
        // current one and force a new open at the next record.
        LogBuildPath(acPath, sizeof acPath, LOG_ERROR_TABLE_NAME);
        std::string strPath = LocalPath(acPath);
        if (plat::GetFileAttributes(strPath) == plat::kInvalidFileAttributes) {
            // Another thread of another process may create it first; then open it.
            if (!LogCreateErrorTable(strPath) && plat::GetLastError() != plat::kErrFileExists &&
                plat::GetLastError() != plat::kErrAlreadyExists)
                return false;
        }
        // Creation used a handle that did not share writes and was closed again; this open shares
        // them. It also covers the case where another process created the table between the
        // attribute check and our own attempt.
        if (!plat::CreateFile(strPath, plat::kGenericRead | plat::kGenericWrite,
                              plat::kFileShareRead | plat::kFileShareWrite, plat::kOpenExisting,
                              plat::kFileAttributeNormal, st.f))
            return false;
        st.strFolder = gstConfigParams.acLogFolder;
    }
    std::uint8_t aucHead[12];
    // A file shorter than 12 bytes fails here and is closed, so the record is dropped and the next
    // one starts again with an open by name.
    if (!plat::ReadFileAtExact(st.f, aucHead, sizeof aucHead, 0)) {
        plat::CloseHandle(st.f);
        return false;
    }
    st.ulCount = plat::GetU32(aucHead + kRecordCountOffset);
    st.usHeaderSize = plat::GetU16(aucHead + kHeaderSizeOffset);
    // A file of another layout under our name would be damaged by our
    // records; leave it alone.
    if (st.usHeaderSize != LOG_TABLE_HEADER_SIZE ||
        plat::GetU16(aucHead + kRecordSizeOffset) != LOG_TABLE_RECORD_SIZE) {
        plat::CloseHandle(st.f);
        return false;
    }
    return true;
}

// Position of a record counted from 0. With the 450-byte header record 0 is at 450 and record 2 at
// 450 + 2 * 168 = 786. The sum is done in 64 bits, so a large count cannot wrap it.
std::uint64_t RecordOffset(const ERROR_TABLE_STATE &st, std::uint32_t ulRecord)
{
    return std::uint64_t(st.usHeaderSize) + std::uint64_t(ulRecord) * LOG_TABLE_RECORD_SIZE;
}

// Drops the oldest third of the records.
void LogTrimErrorTable(ERROR_TABLE_STATE &st, std::uint32_t &ulCount)
{
    std::uint32_t ulDrop = ulCount / 3;
    if (ulDrop == 0)
        return;
    std::uint8_t aucChunk[LOG_TRIM_CHUNK_RECORDS * LOG_TABLE_RECORD_SIZE];
    for (std::uint32_t ulFrom = ulDrop; ulFrom < ulCount; ulFrom += LOG_TRIM_CHUNK_RECORDS) {
        // The last chunk is cut to the records that are left, so nothing past the final record is
        // read.
        std::uint32_t ulRecords = std::min(LOG_TRIM_CHUNK_RECORDS, ulCount - ulFrom);
        std::uint32_t cb = ulRecords * LOG_TABLE_RECORD_SIZE;
        if (!plat::ReadFileAtExact(st.f, aucChunk, cb, RecordOffset(st, ulFrom)) ||
            !plat::WriteFileAtExact(st.f, aucChunk, cb, RecordOffset(st, ulFrom - ulDrop)))
            return; // the count stays: nothing newer is lost, some records may stand twice
    }
    ulCount -= ulDrop;
}

// Stores the new count and today's date in the header; a trimmed table
// also gets its end-of-file byte and is cut after it.
void LogUpdateErrorTableHeader(ERROR_TABLE_STATE &st, std::uint32_t ulNewCount, bool bTrimmed)
{
    // Byte 0 is filled in but not written: the write below starts at byte 1 and covers the three
    // date bytes and the count, 7 bytes together, leaving the file's version byte alone.
    std::uint8_t aucHead[8] = {3};
    std::tm tm {};
    LocalNow(&tm);
    aucHead[1] = std::uint8_t(tm.tm_year);
    aucHead[2] = std::uint8_t(tm.tm_mon + 1);
    aucHead[3] = std::uint8_t(tm.tm_mday);
    plat::PutU32(aucHead + kRecordCountOffset, ulNewCount);
    // The count goes to disk before the file is cut. If this write fails, neither the remembered
    // count nor the length changes, so the table is still described by its old header.
    if (!plat::WriteFileAtExact(st.f, aucHead + 1, 7, 1))
        return;
    st.ulCount = ulNewCount;
    if (bTrimmed) {
        // After a trim, old records lie behind the new end. The end-of-file byte goes right after
        // the last kept record and the file is cut one byte later; when that byte cannot be
        // written the file keeps its length.
        std::uint64_t ulEnd = RecordOffset(st, ulNewCount);
        if (plat::WriteFileAtExact(st.f, &kEofByte, 1, ulEnd))
            plat::SetEndOfFileAt(st.f, ulEnd + 1);
    }
}

// Appends one record, then its end-of-file byte in the same write.
void WriteErrorRecord(INTERNAL_ERROR ulError, const char *pszSource, std::int32_t lLine,
                      std::uint32_t ulConnection, const char *pszText)
{
    // Callers get no sign of a failure here: when the table cannot be opened the record is
    // dropped, since an error while logging has nowhere else to go.
    if (!LogOpenErrorTable())
        return;
    ERROR_TABLE_STATE &st = gstErrorTable;
    std::uint8_t aucRecord[LOG_TABLE_RECORD_SIZE + 1];
    LogFormatErrorRecord(aucRecord, ulError, pszSource, lLine, ulConnection, pszText);
    aucRecord[LOG_TABLE_RECORD_SIZE] = kEofByte;
    std::uint32_t ulCount = st.ulCount;
    // The record lands on the old end-of-file byte and brings a new one. With 10 records it is
    // written at 450 + 1680 = 2130 and is 169 bytes long. Until the header is updated the old
    // count holds, so after a crash in between the next record simply takes the same place.
    if (!plat::WriteFileAtExact(st.f, aucRecord, sizeof aucRecord, RecordOffset(st, ulCount)))
        return;
    // Counts records that reached the table, including the "<n> more" ones. Repetitions that were
    // held back do not count one by one.
    gulStatusErrors.fetch_add(1, std::memory_order_relaxed);
    ++ulCount;
    bool bTrimmed = false;
    // The setting is in units of 1024 bytes and is turned into a number of records, header not
    // included. A setting of 1000 gives 1024000 / 168 = 6095, so the 6096th record starts a trim.
    // The multiplication is done in 64 bits to keep large settings from overflowing.
    std::uint64_t ulLimit = std::uint64_t(gstConfigParams.ulErrorLogMax) * 1024 / LOG_TABLE_RECORD_SIZE;
    if (ulLimit < ulCount) {
        LogTrimErrorTable(st, ulCount);
        bTrimmed = true;
    }
    LogUpdateErrorTableHeader(st, ulCount, bTrimmed);
}

// ---- identical records, limited ------------------------------------------------

// Records identical in everything but their time (error, source, line,
// connection, text) are written at most LOG_REPEAT_BURST times per
// LOG_REPEAT_WINDOW_MS; the rest are counted, and the count is written as
// one more such record, its text "<n> more: <text>", when the window has
// passed (at the next record of any kind, or at the end of the process).
// A client sending garbage thus cannot make the server write a record for
// every request, and no repetition goes unrecorded.
struct REPEAT_SLOT {
    bool bUsed = false;
    INTERNAL_ERROR ulError = 0;
    // The pointer is kept and read again when the suppressed count is written, possibly at process
    // end. Callers must therefore pass a source name that lives that long, such as a __FILE__
    // literal; the text, in contrast, is copied.
    const char *pszSource = nullptr;
    std::int32_t lLine = 0;
    std::uint32_t ulConnection = 0;
    char acText[LOG_REPEAT_TEXT_SIZE] = {};
    std::uint64_t ullWindowStart = 0;
    std::uint32_t ulInWindow = 0;
    std::uint32_t ulSuppressed = 0;
};
REPEAT_SLOT gastRepeats[LOG_REPEAT_SLOTS];

// The monotonic clock is used so that setting the system time neither ends a window early nor
// stretches it.
std::uint64_t SteadyMs()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1000ull + std::uint64_t(ts.tv_nsec) / 1000000ull;
}

bool SameRecord(const REPEAT_SLOT &r, INTERNAL_ERROR ulError, const char *pszSource, std::int32_t lLine,
                std::uint32_t ulConnection, const char *pszText)
{
    return r.bUsed && r.ulError == ulError && r.lLine == lLine && r.ulConnection == ulConnection &&
           (r.pszSource == pszSource || (r.pszSource && pszSource && std::strcmp(r.pszSource, pszSource) == 0)) &&
           std::strncmp(r.acText, pszText ? pszText : "", sizeof r.acText) == 0;
}

// Writes the held-back repetitions of a slot as one record. It goes straight to WriteErrorRecord,
// past the burst limit, so a count is neither counted nor held back itself. The record carries the
// time of writing, not that of the repetitions.
void WriteSuppressed(REPEAT_SLOT &r)
{
    if (r.ulSuppressed == 0)
        return;
    // The extra 32 bytes take the prefix: a u32 has at most 10 digits and " more: " adds 7
    // characters.
    char acText[LOG_REPEAT_TEXT_SIZE + 32];
    std::snprintf(acText, sizeof acText, "%u more: %s", unsigned(r.ulSuppressed), r.acText);
    r.ulSuppressed = 0;
    WriteErrorRecord(r.ulError, r.pszSource, r.lLine, r.ulConnection, acText);
}

// The counts of windows that have passed.
void WritePassedWindows(std::uint64_t ullNow)
{
    for (REPEAT_SLOT &r : gastRepeats)
        if (r.bUsed && r.ulSuppressed && ullNow - r.ullWindowStart >= LOG_REPEAT_WINDOW_MS)
            WriteSuppressed(r);
}

// False when the record was only counted (the rest of a burst).
bool AppendErrorRecord(INTERNAL_ERROR ulError, const char *pszSource, std::int32_t lLine,
                       std::uint32_t ulConnection, const char *pszText)
{
    const std::uint64_t ullNow = SteadyMs();
    // Done before the new record is looked at, so that the count of a finished window comes ahead
    // of the record that follows it. It also means that a slot whose window restarts below has no
    // count left to lose.
    WritePassedWindows(ullNow);
    REPEAT_SLOT *pSlot = nullptr;
    REPEAT_SLOT *pOldest = &gastRepeats[0];
    // One pass looks for the matching slot and, in case there is none, for the one to replace. A
    // free slot wins over a used one, and among used slots the earliest window start wins. The
    // search stops at a match, as the replacement is then not needed.
    for (REPEAT_SLOT &r : gastRepeats) {
        if (SameRecord(r, ulError, pszSource, lLine, ulConnection, pszText)) {
            pSlot = &r;
            break;
        }
        if (!r.bUsed || (pOldest->bUsed && r.ullWindowStart < pOldest->ullWindowStart))
            pOldest = &r;
    }
    if (pSlot && ullNow - pSlot->ullWindowStart < LOG_REPEAT_WINDOW_MS) {
        // The first record of a window set the counter to 1, so LOG_REPEAT_BURST records are
        // written in all and the following ones are only counted. The false return also keeps
        // LogInternalError from reporting an event for them.
        if (pSlot->ulInWindow >= LOG_REPEAT_BURST) {
            ++pSlot->ulSuppressed;
            return false;
        }
        ++pSlot->ulInWindow;
    } else if (pSlot) {
        // The window has passed, so this record opens a new one and is written at once. A steady
        // repetition therefore shows up as a fresh burst and a count in each window.
        pSlot->ullWindowStart = ullNow;
        pSlot->ulInWindow = 1;
    } else {
        // A new kind of record takes the least recent slot; what that one
        // still counts is written first.
        WriteSuppressed(*pOldest);
        REPEAT_SLOT &r = *pOldest;
        // The whole slot is reset before it is filled, so no counter of the old kind is carried
        // over to the new one.
        r = REPEAT_SLOT{};
        r.bUsed = true;
        r.ulError = ulError;
        r.pszSource = pszSource;
        r.lLine = lLine;
        r.ulConnection = ulConnection;
        std::snprintf(r.acText, sizeof r.acText, "%s", pszText ? pszText : "");
        r.ullWindowStart = ullNow;
        r.ulInWindow = 1;
    }
    WriteErrorRecord(ulError, pszSource, lLine, ulConnection, pszText);
    return true;
}

// At the end of the process: the counts still open, then the table closed.
struct ERROR_TABLE_CLOSER {
    // Runs with the static destructors, which includes the end by std::exit in the fatal paths
    // here. The counts have to be written before the handle is closed, because writing them may
    // open the table again.
    ~ERROR_TABLE_CLOSER()
    {
        plat::CsGuard guard(gcsErrorLog);
        for (REPEAT_SLOT &r : gastRepeats)
            WriteSuppressed(r);
        plat::CloseHandle(gstErrorTable.f);
    }
};

// ---- assertions ---------------------------------------------------------------

void AppendAssertFile(const char *pszAssertion, const char *pszSource, std::int32_t lLine)
{
    char acPath[kPathMax];
    LogBuildPath(acPath, sizeof acPath, LOG_ASSERT_FILE_NAME);
    plat::File f;
    if (!plat::CreateFile(LocalPath(acPath), plat::kGenericWrite, plat::kFileShareRead | plat::kFileShareWrite,
                          plat::kOpenAlways, plat::kFileAttributeNormal, f))
        return;
    std::time_t t = std::time(nullptr);
    char acTime[64];
    if (!ctime_r(&t, acTime))
        acTime[0] = '\0';
    char acLines[2048];
    int n = std::snprintf(acLines, sizeof acLines,
                          "\r\n%s\r\n   ==> Assertion failed: ( %s )  File: %s  Line: %d"
                          "\r\nCurrently running Kestralon Server Version %s\r\n",
                          acTime, pszAssertion ? pszAssertion : "", pszSource ? pszSource : "", int(lLine),
                          JEX_SERVER_VERSION);
    if (n > 0) {
        std::uint64_t ulSize = 0;
        plat::GetFileSize(f, &ulSize);
        // snprintf returns the length the full text would have had, which can exceed the buffer.
        // The cut at 2047 keeps the write inside acLines and leaves out the terminating NUL.
        std::uint32_t cb = std::uint32_t(std::min<std::size_t>(std::size_t(n), sizeof acLines - 1));
        plat::WriteFileAtExact(f, acLines, cb, ulSize);
    }
    plat::CloseHandle(f);
}

// The default end after an assertion: the service is told to stop first, then the process exits
// with the same code. It does not return.
void DefaultStopAndExit(std::uint32_t ulCode)
{
    SvcStop(0, ulCode);
    std::exit(int(ulCode));
}

// ---- trace -------------------------------------------------------------------------

struct TRACE_CLOCK {
    bool bRunning = false;
    std::uint64_t ulStartNs = 0;
    std::uint64_t ulPreviousNs = 0;
};
TRACE_CLOCK gstTraceClock;
// Atomic so that LogTrace can test it without the lock: with tracing off a call costs one load and
// formats nothing.
std::atomic<bool> gbTraceOn{false};

std::uint64_t MonotonicNs()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1000000000ull + std::uint64_t(ts.tv_nsec);
}

// ---- event messages ------------------------------------------------------------

struct EVENT_MESSAGE {
    std::uint32_t ulId;
    const char *pszText;
};

// Texts by full event number. %1 to %9 stand for the strings given with the event and are filled
// in by LogFormatEventMessage. The lookup compares all 32 bits, so passing just the low part of a
// number finds nothing.
constexpr EVENT_MESSAGE kEventMessages[] = {
    {0x40000064, "Kestralon Database Server Service stopped.\r\n"},
    {0x40000065, "Kestralon Database Server Service started.  Base load address is 0x%1.\r\n"},
    {0x40000068, "Kestralon Database Server Service message was suppressed (see configuration\r\n"
                 "parameter SUPPRESS_MESSAGE_BOXES).  Text of messsage:  %1\r\n"},
    {0x800000C8, "Kestralon Database Server stopped while users were active.  Database\r\n"
                 "corruption is possible.\r\n"},
    {0x800000C9, "Kestralon Database Server error opening the Kestralon Configuration registry\r\n"
                 "key or reading a Configuration key value when starting the Kestralon\r\n"
                 "service.  Error code %1.\r\n"},
    {0x800000CA, "Kestralon Database Server Configuration registry key value error when\r\n"
                 "starting the Kestralon service.  Either invalid key value or invalid\r\n"
                 "key value data.  Error code %1.\r\n"},
    {0x800000CB, "An internal Kestralon Database Server error occurred.  The internal error\r\n"
                 "code was %1.  Please notify Velmora' technical support of any\r\n"
                 "internal Kestralon Database Server errors.\r\n"},
    {0x800000CC, "%1\r\n"},
    {0x800000CD, "%1\r\n"},
    {0xC000012F, "A fatal Kestralon Database Server error occurred.  Fatal error code\r\n"
                 "is %1.  Kestralon Service will be stopped immediately.\r\n"},
    {0xC0000130, "An Kestralon Database Server assertion failed.  The Kestralon Database\r\n"
                 "Server was suspended.\r\n"},
    {0xC0000131, "Kestralon Database Server initialization failure.  Initialization error\r\n"
                 "code is %1.  The Kestralon Database Server was not started.\r\n"},
    {0xC0000132, "Exception occurred in Kestralon Database Server main thread.  Exception code\r\n"
                 "is 0x%1.  The Exception Record structure is in the data.  The Kestralon\r\n"
                 "Database Server will be stopped.\r\n"},
    {0xC0000133, "Exception occurred in Kestralon Database Server service main\r\n"
                 "thread.  Exception code is 0x%1.  The Exception Record structure is in the\r\n"
                 "data.  The Kestralon Database Server will be stopped.\r\n"},
    {0xC0000135, "Exception occurred in an Kestralon Database Server Worker thread.  Exception\r\n"
                 "code is 0x%1.  The Exception Record structure is in the data.  The Kestralon\r\n"
                 "Database Server will be stopped.\r\n"},
    {0xC0000137, "Exception occurred in Kestralon Database Server receive thread.  Exception\r\n"
                 "code is 0x%1.  The Exception Record structure is in the data.  The Kestralon\r\n"
                 "Database Server will be stopped.\r\n"},
    {0xC0000138, "Exception occurred in Kestralon Database Server send thread.  Exception code\r\n"
                 "is 0x%1.  The Exception Record structure is in the data.  The Kestralon\r\n"
                 "Database Server will be stopped.\r\n"},
    {0xC0000139, "Exception occurred in Kestralon Database Server watch dog thread.  Exception\r\n"
                 "code is 0x%1.  The Exception Record structure is in the data.  The Kestralon\r\n"
                 "Database Server will be stopped.\r\n"},
    {0xC000013A, "Exception occurred in Kestralon Database Server mail slot thread.  Exception\r\n"
                 "code is 0x%1.  The Exception Record structure is in the data.  The Kestralon\r\n"
                 "Database Server will be stopped.\r\n"},
    {0xC000013D, "Exception occurred in Kestralon Database Server multicast thread.  Exception\r\n"
                 "code is 0x%1.  The Exception Record structure is in the data.  The Kestralon\r\n"
                 "Database Server will be stopped.\r\n"},
};

} // namespace

// ---- public: helpers ------------------------------------------------------------------

const LOG_FIELD_DESC *LogGetErrorTableFields() { return kFields; }

// Right-aligns a text in a fixed field without a NUL. Short texts get blanks in front and longer
// ones keep their end: "42" in 5 bytes becomes "   42", "1234567" becomes "34567". A null source
// gives a field of blanks.
void LogCopyTail(char *pDest, std::size_t cbField, const char *pszSrc)
{
    std::size_t n = pszSrc ? std::strlen(pszSrc) : 0;
    if (n >= cbField) {
        std::memcpy(pDest, pszSrc + (n - cbField), cbField);
        return;
    }
    std::memset(pDest, ' ', cbField - n);
    std::memcpy(pDest + (cbField - n), pszSrc, n);
}

// Needs n + 1 bytes at the destination. A text that is too long keeps its beginning and its end
// around "...": for n = 50 that is 23 characters, 3 dots and 24 characters. This suits paths,
// where both the root and the file name help.
void LogShortenMiddle(char *pszDest, const char *pszSrc, std::size_t n)
{
    if (!pszSrc)
        pszSrc = "";
    std::size_t ulLen = std::strlen(pszSrc);
    // Below 5 the text is just cut. The head length n / 2 - 2 would wrap around for n under 4, as
    // it is unsigned, and 4 would leave a single character after the dots.
    if (ulLen <= n || n < 5) {
        std::size_t cb = std::min(ulLen, n);
        std::memcpy(pszDest, pszSrc, cb);
        pszDest[cb] = '\0';
        return;
    }
    std::size_t ulHead = n / 2 - 2;
    std::memcpy(pszDest, pszSrc, ulHead);
    std::memcpy(pszDest + ulHead, "...", 3);
    LogCopyTail(pszDest + ulHead + 3, n - ulHead - 3, pszSrc);
    pszDest[n] = '\0';
}

// Reduces a source path to the short name kept in the table: the folders go, then a leading "rdd"
// in any case, then everything past 12 characters. "src/RddEcho.cpp" becomes "Echo.cpp".
void LogSourceName(char *pszDest, std::size_t cbDest, const char *pszSource)
{
    const char *p = pszSource ? pszSource : "";
    for (const char *q = p; *q; ++q)
        if (*q == '\\' || *q == '/' || *q == ':')
            p = q + 1;
    // The tests run left to right and stop at the first mismatch, so a name shorter than three
    // characters is not read past its NUL.
    if ((p[0] == 'R' || p[0] == 'r') && (p[1] == 'D' || p[1] == 'd') && (p[2] == 'D' || p[2] == 'd'))
        p += 3;
    std::size_t n = std::min<std::size_t>(strnlen(p, 12), cbDest ? cbDest - 1 : 0);
    std::memcpy(pszDest, p, n);
    if (cbDest)
        pszDest[n] = '\0';
}

void LogFormatErrorRecord(std::uint8_t *pucRecord, INTERNAL_ERROR ulError, const char *pszSource,
                          std::int32_t lLine, std::uint32_t ulConnection, const char *pszText)
{
    // Blanks are the base state: a field that is not set below, such as the user name for
    // connection 0, then reads as empty, and byte 0 marks the record as not deleted.
    std::memset(pucRecord, ' ', LOG_TABLE_RECORD_SIZE);
    std::tm tm {};
    LocalNow(&tm);
    char ac[64];
    std::snprintf(ac, sizeof ac, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    PutText(pucRecord, kFields[0], ac);
    std::snprintf(ac, sizeof ac, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    PutText(pucRecord, kFields[1], ac);
    PutNumber(pucRecord, kFields[2], MainCurrentThreadId());
    // The error class is the upper 16 bits, taken with their sign: an upper half of 0xFFFF is
    // logged as -1 and not as 65535. The lower part goes into the next field through ErrCode.
    PutNumber(pucRecord, kFields[3], static_cast<std::int32_t>(ulError) >> 16);
    PutNumber(pucRecord, kFields[4], ErrCode(ulError));
    LogSourceName(ac, sizeof ac, pszSource);
    PutText(pucRecord, kFields[5], ac);
    PutNumber(pucRecord, kFields[6], lLine);
    PutNumber(pucRecord, kFields[7], ulConnection);
    // Connection 0 has no user, and errors can be logged before the user table exists or with a
    // number outside it. In those cases the name stays blank and the table is not touched.
    if (ulConnection != 0 && gpstUserTable && ulConnection < gulUserTableEntries) {
        char acName[16];
        const char *pszName = gpstUserTable[ulConnection].szUserName;
        // The name is copied with a limit of 15 and terminated here, so it does not depend on a
        // NUL within the first 15 bytes of szUserName.
        std::size_t n = strnlen(pszName, 15);
        std::memcpy(acName, pszName, n);
        acName[n] = '\0';
        PutText(pucRecord, kFields[8], acName);
    }
    char acText[51];
    LogShortenMiddle(acText, pszText, 50);
    PutText(pucRecord, kFields[9], acText);
    PutText(pucRecord, kFields[10], JEX_SERVER_VERSION);
    PutText(pucRecord, kFields[11], "Windows NT");
    OsVersionText(ac, sizeof ac);
    PutText(pucRecord, kFields[12], ac);
    // dBASE readers take NUL as the end of a text; the table holds blanks.
    for (std::size_t i = 0; i < LOG_TABLE_RECORD_SIZE; ++i)
        if (pucRecord[i] == 0)
            pucRecord[i] = ' ';
}

// Joins the log folder and a file name, and adds a backslash when the folder does not end in
// either kind of slash: "C:\Logs" and "A.TXT" give "C:\Logs\A.TXT". An empty folder gives the bare
// name. A path longer than the buffer is cut.
void LogBuildPath(char *pszPath, std::size_t cbPath, const char *pszFileName)
{
    char *pszFolder = gstConfigParams.acLogFolder;
    if (pszFolder[0] != '\0' && !FolderExists(pszFolder)) {
        // The folder vanished: every log goes to the current folder from now on.
        pszFolder[0] = '\0';
    }
    std::size_t n = strnlen(pszFolder, sizeof gstConfigParams.acLogFolder);
    const char *pszSep = "";
    if (n > 0 && pszFolder[n - 1] != '\\' && pszFolder[n - 1] != '/')
        pszSep = "\\";
    std::snprintf(pszPath, cbPath, "%.*s%s%s", int(n), pszFolder, pszSep, pszFileName);
}

// ---- public: error table ----------------------------------------------------------------

void LogInternalError(INTERNAL_ERROR ulError, const char *pszSource, std::int32_t lLine, std::uint32_t ulConnection,
                      const char *pszText)
{
    // The flag belongs to the thread, so other threads wait for the lock and still get their
    // records written; only a call made from inside this function on the same thread is dropped.
    if (tbInErrorLog)
        return;
    tbInErrorLog = true;
    bool bWritten = false;
    {
        plat::CsGuard guard(gcsErrorLog);
        // Registered on first use, so that it runs before the objects it uses are gone.
        static ERROR_TABLE_CLOSER stCloser;
        bWritten = AppendErrorRecord(ulError, pszSource, lLine, ulConnection, pszText);
    }
    // The event follows the record's limit: a burst of identical errors (a
    // client sending garbage) must not write a message for each one either.
    if (bWritten && ErrClass(ulError) == ERR_CLASS_INTERNAL)
        ReportEventWithCode(EVT_INTERNAL_ERROR, ulError);
    tbInErrorLog = false;
}

// ---- public: assertions -------------------------------------------------------------------

void LogSetAssertHooks(const LOG_ASSERT_HOOKS *pstHooks) { gpstAssertHooks = pstHooks; }

// Returns 0 when the condition holds and ERR_ASSERTION when it does not. The first failing thread
// marks the server as asserted, asks whether to stop, and then ends the process or waits; threads
// that fail while that state lasts record their assertion and return at once. Callers must be
// ready for the error return in both cases.
INTERNAL_ERROR LogAssert(bool bCondition, const char *pszAssertion, const char *pszSource, std::int32_t lLine,
                         std::uint32_t ulConnection, const char *pszText)
{
    if (bCondition)
        return 0;
    // Taken before the state changes and before anything is logged, so the image shows the server
    // as close to the failure as possible. Its result is not used: a failed snapshot must not stop
    // the assertion from being recorded.
    LogWriteSnapshot(0);
    bool bFirst;
    {
        plat::CsGuard guard(gcsAssert);
        // Reading the old state and storing the new one happen under one lock, so of several
        // threads that fail together just one sees a different old state and asks the question.
        // gcsErrorLog is taken inside gcsAssert here; taking them in the opposite order elsewhere
        // could deadlock.
        std::uint16_t usOld = gusServerState.load();
        bFirst = usOld != SERVER_STATE_ASSERT;
        gusServerState.store(SERVER_STATE_ASSERT);
        LogInternalError(ERR_ASSERTION, pszSource, lLine, ulConnection, pszText);
        AppendAssertFile(pszAssertion, pszSource, lLine);
    }
    SvcReportEvent(EVT_ASSERTION_FAILED, 0, nullptr, 0, nullptr);
    if (!bFirst)
        return ERR_ASSERTION;

    // Clients must not find a suspended server.
    CommRegisterNames(0);
    const LOG_ASSERT_HOOKS *pstHooks = gpstAssertHooks;
    int iYes = pstHooks && pstHooks->pfnAsk ? pstHooks->pfnAsk(LOG_ASSERT_QUESTION) : SvcMessageBox(LOG_ASSERT_QUESTION);
    if (iYes) {
        // A replacement hook may return, unlike the default, so the error is returned to the
        // caller after it.
        if (pstHooks && pstHooks->pfnStopAndExit)
            pstHooks->pfnStopAndExit(ErrCode(ERR_ASSERTION));
        else
            DefaultStopAndExit(ErrCode(ERR_ASSERTION));
        return ERR_ASSERTION;
    }
    // Answered no: the server stays suspended and this thread stays here,
    // sounding the bell now and then, for as long as the state is not 0.
    while (gusServerState.load() != SERVER_STATE_RUNNING) {
        std::fputc('\a', stdout);
        std::fflush(stdout);
        // 100 waits of 50 ms put about 5 seconds between two bells, while the state is looked at
        // every 50 ms. Once another thread sets it back to running, this one leaves within about
        // one short wait.
        for (int i = 0; i < 100 && gusServerState.load() != SERVER_STATE_RUNNING; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ERR_ASSERTION;
}

// ---- public: snapshot --------------------------------------------------------------------

INTERNAL_ERROR LogWriteSnapshot(std::uint32_t ulKind)
{
    (void)ulKind;
    // Only a complete picture is worth writing. The work-area, open-table,
    // open-index, lock and SQL-statement tables are not part of this build:
    // their blocks are written as for empty tables (no bytes).
    if (!gpstUserTable || !gpstThreadTable || !gpstCommTable)
        return 0;

    // A new snapshot replaces the previous one, and while it is written the file is opened without
    // sharing.
    char acPath[kPathMax];
    LogBuildPath(acPath, sizeof acPath, LOG_SNAPSHOT_FILE_NAME);
    plat::File f;
    if (!plat::CreateFile(LocalPath(acPath), plat::kGenericRead | plat::kGenericWrite, 0, plat::kCreateAlways,
                          plat::kFileAttributeNormal, f)) {
        LOG_ERROR(ERR_FILE_NOT_OPENED, 0, LOG_SNAPSHOT_FILE_NAME);
        return ERR_FILE_NOT_OPENED;
    }
    // The images hold user names, paths and client data: owner only.
    plat::SetFileOwnerOnly(f);

    std::uint64_t ulPos = 0;
    bool bOk = true;
    // Writes at the running position and remembers the first failure: from then on nothing more is
    // written, so the blocks need no check of their own and bOk is looked at just twice. Empty
    // blocks are skipped.
    auto Put = [&](const void *pv, std::size_t cb) {
        if (bOk && cb > 0) {
            bOk = plat::WriteFileAtExact(f, pv, std::uint32_t(cb), ulPos);
            ulPos += cb;
        }
    };
    auto PutU32 = [&](std::uint32_t v) {
        std::uint8_t ab[4];
        plat::PutU32(ab, v);
        Put(ab, 4);
    };
    // The file is closed before the error is logged, so the logger runs with the snapshot already
    // released. The part written so far stays on disk.
    auto Fail = [&](INTERNAL_ERROR e) {
        plat::CloseHandle(f);
        LOG_ERROR(e, 0, LOG_SNAPSHOT_FILE_NAME);
        return e;
    };

    // 1 to 3: configuration, version, counters.
    Put(&gstConfigParams, sizeof gstConfigParams);
    // Twelve bytes are taken whatever the length of the text, so the version constant must occupy
    // at least 12 bytes with its NUL.
    Put(JEX_SERVER_VERSION, 12);
    // A fixed block of 30 u32 places. Up-time, six groups of three counters and two totals fill 1
    // + 18 + 2 = 21 of them, or 84 bytes; the other 36 bytes stay 0. More than nine further
    // counters would run past the array.
    std::uint8_t aucCounters[120] = {};
    std::uint32_t ulAt = 0;
    auto Counter = [&](std::uint32_t v) {
        plat::PutU32(aucCounters + ulAt, v);
        ulAt += 4;
    };
    Counter(gulUpTimeSeconds.load());
    for (MGMT_COUNTER_GROUP g : {MGMT_GROUP_USERS, MGMT_GROUP_CONNECTIONS, MGMT_GROUP_TABLES, MGMT_GROUP_INDEXES,
                                 MGMT_GROUP_LOCKS, MGMT_GROUP_WORKAREAS}) {
        Counter(gastStatusCounters[g].ulInUse.load());
        Counter(gastStatusCounters[g].ulHighest.load());
        Counter(gastStatusCounters[g].ulRejected.load());
    }
    Counter(gulStatusErrors.load());
    Counter(gulOperationsServed.load());
    Put(aucCounters, sizeof aucCounters);
    if (!bOk)
        return Fail(ERR_SNAPSHOT_WRITE);

    // 4: transport counters.
    for (const auto &c : gaulCommCounters)
        PutU32(c.load());
    // 5: transaction-pool counters (kept by the transaction code, not built yet).
    for (int i = 0; i < 6; ++i)
        PutU32(0);
    // 6: thread table.
    Put(gpstThreadTable, std::size_t(gulThreadTableEntries) * sizeof(THREAD_ENTRY));
    // 7: connection records, secrets zeroed.
    for (std::uint32_t c = 0; c < gulUserTableEntries && bOk; ++c) {
        // The record is copied and the secrets are wiped in the copy, so the live connection keeps
        // them. A new secret field in USER_ENTRY needs its own line here. The pointers in the copy
        // still lead to the live handle array and data buffer.
        USER_ENTRY stImage;
        std::memcpy(static_cast<void *>(&stImage), &gpstUserTable[c], sizeof stImage);
        std::memset(stImage.szPassword, 0, sizeof stImage.szPassword);
        std::memset(stImage.aucLoginChallenge, 0, sizeof stImage.aucLoginChallenge);
        std::memset(stImage.aucSessionValue, 0, sizeof stImage.aucSessionValue);
        Put(&stImage, sizeof stImage);
        std::size_t cbHandles = std::size_t(stImage.usHandleCapacity) * 4;
        if (stImage.pulHandleArray) {
            Put(stImage.pulHandleArray, cbHandles);
        } else {
            // Without a handle array the same number of bytes is written as zeros, because a
            // reader steps over this part by the capacity in the record. A capacity of 100 needs
            // 400 bytes, written as 256 and 144.
            std::uint8_t aucZero[256] = {};
            for (std::size_t n = 0; n < cbHandles; n += sizeof aucZero)
                Put(aucZero, std::min(sizeof aucZero, cbHandles - n));
        }
        std::uint8_t aucHead[20] = {};
        // The first 20 bytes of the buffer in use: the connection's own data buffer if it has one,
        // otherwise its default buffer, whose size comes from the configuration. A shorter or
        // absent buffer is filled up with zeros, so this part is 20 bytes long either way.
        const std::uint8_t *pucData = stImage.pucDataBuffer ? stImage.pucDataBuffer : stImage.pucDefaultBuffer;
        std::uint32_t ulSize = stImage.pucDataBuffer ? stImage.ulDataBufferSize : gstConfigParams.ulUserBufferSize;
        if (pucData)
            std::memcpy(aucHead, pucData, std::min<std::uint32_t>(20, ulSize));
        Put(aucHead, sizeof aucHead);
    }
    // 8: transport table; the connect reply holds the key block and stays out.
    for (std::uint32_t c = 0; c < gulUserTableEntries && bOk; ++c) {
        COMM_ENTRY stImage;
        std::memcpy(static_cast<void *>(&stImage), &gpstCommTable[c], sizeof stImage);
        std::memset(stImage.aucConnectReply, 0, sizeof stImage.aucConnectReply);
        Put(&stImage, sizeof stImage);
    }
    // 9 to 13: work areas, open tables, open indexes, locks, SQL statements:
    // none in this build.
    // 14: the shared-file registry.
    PutU32(gbSharedFileStaging ? 1 : 0);
    PutU32(gulSharedFileCount);
    std::uint8_t aucPointer[8];
    // The table's address is stored as a u64 value. It has no meaning outside this process, but it
    // can be set against other pointers in the image.
    plat::PutU64(aucPointer, reinterpret_cast<std::uintptr_t>(gpstSharedFileTable));
    Put(aucPointer, sizeof aucPointer);
    for (std::uint32_t i = 0; gpstSharedFileTable && i < gulSharedFileCount && bOk; ++i) {
        const SHARED_FILE_ENTRY &e = gpstSharedFileTable[i];
        Put(&e, sizeof e);
        // Each entry is followed by its item count and then the items, SHARED_FILE_ITEM_SIZE bytes
        // apiece. An entry without a list gets a count of 0.
        std::uint32_t ulItems = e.pstList ? e.pstList->ulItemCount : 0;
        PutU32(ulItems);
        if (ulItems && e.pstList->pvItems)
            Put(e.pstList->pvItems, std::size_t(ulItems) * SHARED_FILE_ITEM_SIZE);
    }
    // 15: stack trace.
    static const char kNoStack[] = "No stack trace available\n";
    // The length comes first and leaves out the NUL, so a reader takes exactly that many bytes of
    // text.
    PutU32(std::uint32_t(sizeof kNoStack - 1));
    Put(kNoStack, sizeof kNoStack - 1);
    if (!bOk)
        return Fail(ERR_FILE_WRITE);
    plat::CloseHandle(f);
    return 0;
}

// ---- public: trace ------------------------------------------------------------------------

void LogTraceInit()
{
    // Either setting starts the clock, but only ucTrace creates the file and turns LogTrace on.
    // With the clock setting alone no trace line is written.
    if (!gstConfigParams.ucTrace && !gstConfigParams.ucTraceClock)
        return;
    plat::CsGuard guard(gcsTraceLog);
    gstTraceClock.ulStartNs = MonotonicNs();
    gstTraceClock.ulPreviousNs = gstTraceClock.ulStartNs;
    gstTraceClock.bRunning = true;
    if (!gstConfigParams.ucTrace)
        return;
    plat::File f;
    // The name does not pass through LogBuildPath, so the log folder setting has no influence on
    // the trace file. Create-always empties the trace of an earlier run.
    if (!plat::CreateFile(LocalPath(LOG_TRACE_FILE_NAME), plat::kGenericWrite, plat::kFileShareRead,
                          plat::kCreateAlways, plat::kFileAttributeNormal, f))
        return;
    std::time_t t = std::time(nullptr);
    std::tm tm {};
    localtime_r(&t, &tm);
    char acDate[128];
    std::strftime(acDate, sizeof acDate, "%c", &tm);
    char acLine[160];
    int n = std::snprintf(acLine, sizeof acLine, "\r\n\r\n%s : ", acDate);
    if (n > 0)
        plat::WriteFileAtExact(f, acLine, std::uint32_t(std::min<std::size_t>(std::size_t(n), sizeof acLine - 1)), 0);
    plat::CloseHandle(f);
    // Set last, after the file exists and the clock has its start value. If the file cannot be
    // created tracing stays off.
    gbTraceOn.store(true);
}

void LogTraceOff() { gbTraceOn.store(false); }

void LogTrace(const char *pszFormat, ...)
{
    if (!gbTraceOn.load() || !pszFormat)
        return;
    // The text is formatted before the lock is taken, which keeps the locked part short. Text
    // beyond 2047 characters is cut.
    char acBody[2048];
    va_list ap;
    va_start(ap, pszFormat);
    int n = std::vsnprintf(acBody, sizeof acBody, pszFormat, ap);
    va_end(ap);
    if (n < 0)
        return;
    plat::CsGuard guard(gcsTraceLog);
    std::string strLine;
    if (acBody[0] == '\r' && acBody[1] == '\n') {
        std::uint64_t ulNow = MonotonicNs();
        double dSinceStart = double(ulNow - gstTraceClock.ulStartNs) / 1e6;
        double dSincePrev = double(ulNow - gstTraceClock.ulPreviousNs) / 1e6;
        gstTraceClock.ulPreviousNs = ulNow;
        char acPrefix[64];
        std::snprintf(acPrefix, sizeof acPrefix, "\r\n%11.3lf:%10.3lf   ", dSinceStart, dSincePrev);
        strLine = acPrefix;
        // The prefix already starts with the line break, so the two characters of the body are
        // skipped.
        strLine += acBody + 2;
    } else {
        strLine = acBody;
    }
    plat::File f;
    if (!plat::CreateFile(LocalPath(LOG_TRACE_FILE_NAME), plat::kGenericWrite, plat::kFileShareRead,
                          plat::kOpenAlways, plat::kFileAttributeNormal, f))
        return;
    std::uint64_t ulSize = 0;
    // The line is written at the current size, which is an append only because every trace write
    // holds gcsTraceLog between reading the size and writing.
    plat::GetFileSize(f, &ulSize);
    plat::WriteFileAtExact(f, strLine.data(), std::uint32_t(strLine.size()), ulSize);
    plat::CloseHandle(f);
}

// ---- public: event messages -------------------------------------------------------------

const char *LogGetEventMessage(std::uint32_t ulEventId)
{
    for (const auto &m : kEventMessages)
        if (m.ulId == ulEventId)
            return m.pszText;
    // Null for a number not in the table; LogFormatEventMessage turns that into false.
    return nullptr;
}

// Fills in the text of an event and returns false, with the output untouched, for an unknown
// number or an output size of 0. A text too long for the buffer is cut and still counts as
// success.
bool LogFormatEventMessage(std::uint32_t ulEventId, std::uint16_t usStringCount, const char **apszStrings,
                           char *pszOut, std::size_t cbOut)
{
    const char *pszText = LogGetEventMessage(ulEventId);
    if (!pszText || cbOut == 0)
        return false;
    std::string s;
    s.reserve(std::strlen(pszText));
    for (const char *p = pszText; *p; ++p) {
        // A placeholder is one digit, so "%10" means string 1 followed by "0". If its string is
        // absent the placeholder disappears from the text. A percent sign before anything else is
        // copied as it stands, and inserted strings are not searched for placeholders.
        if (p[0] == '%' && p[1] >= '1' && p[1] <= '9') {
            unsigned uIndex = unsigned(p[1] - '1');
            if (uIndex < usStringCount && apszStrings && apszStrings[uIndex])
                s += apszStrings[uIndex];
            ++p;
        } else {
            s += *p;
        }
    }
    std::size_t n = std::min(s.size(), cbOut - 1);
    std::memcpy(pszOut, s.data(), n);
    pszOut[n] = '\0';
    return true;
}

// ---- public: fatal start-up stop ---------------------------------------------------------

void LogFatalStartup(INTERNAL_ERROR ulError, const char *pszSource, std::int32_t lLine)
{
    // The record and the event come before the message box, which may wait for an answer, so both
    // exist even if the process is killed while it is shown. This function does not return;
    // std::exit also lets ERROR_TABLE_CLOSER finish the error table.
    LogInternalError(ulError, pszSource, lLine, 0, nullptr);
    ReportEventWithCode(EVT_INIT_FAILURE, ulError);
    SvcMessageBox(LOG_FATAL_STARTUP_TEXT);
    SvcStop(0, ErrCode(ulError));
    std::exit(int(ErrCode(ulError)));
}
