/*
 * Stores a transaction's log as one file: a banner, then entries of header, detail and data, each
 * linked back to the entry before it. Create or Open must come first; Append then writes at the
 * log end, and Read and Scan check what they load before handing it out. The code keeps the log
 * end, the last entry's offset and the pre-extended file size in step with the file. Zeroed bytes
 * mark where the entries stop, so a failed append and a truncation both overwrite their range with
 * zeros.
 */
#include "table/txn_log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "client/error_codes.h"
#include "platform/byteorder.h"
#include "platform/crash_point.h"
#include "platform/lasterror.h"
#include "runtime/error_log.h"

namespace {

constexpr std::uint32_t kZeroBlock = 100;
// The largest number that fits the five digits of the log's file name.
constexpr std::uint32_t kMaxLogNumber = 99999;

INTERNAL_ERROR OsFailed(INTERNAL_ERROR e, const std::string &strPath)
{
    // The system's error code is fetched first, before another call can replace it; the log then
    // shows the cause ahead of the internal error.
    LOG_ERROR(plat::GetLastError(), 0, strPath.c_str());
    LOG_ERROR(e, 0, strPath.c_str());
    return e;
}

void CopyName(std::uint8_t *pucField, const std::string &s)
{
    std::memset(pucField, 0, TXN_NAME_SIZE);
    // Copies at most TXN_NAME_SIZE - 1 bytes, so the field keeps a closing zero; a longer name is
    // cut.
    std::memcpy(pucField, s.data(), std::min<std::size_t>(s.size(), TXN_NAME_SIZE - 1));
}

std::string ReadName(const std::uint8_t *pucField)
{
    // A field without a zero byte is taken at full width, so the search cannot run into the next
    // field.
    const void *z = std::memchr(pucField, 0, TXN_NAME_SIZE);
    const std::size_t n = z ? std::size_t(static_cast<const std::uint8_t *>(z) - pucField) : TXN_NAME_SIZE;
    return std::string(reinterpret_cast<const char *>(pucField), n);
}

} // namespace

void TxnEncodeHeader(const TXN_ENTRY &x, std::uint8_t *h)
{
    // Clears the whole header first, so that bytes no field covers are written as zero and not as
    // leftover memory.
    std::memset(h, 0, TXN_HEADER_SIZE);
    plat::PutU32(h + TXN_OFS_LENGTH, x.Length());
    plat::PutU32(h + TXN_OFS_NUMBER, x.ulNumber);
    plat::PutU32(h + TXN_OFS_BACK_LINK, x.ulBackLink);
    plat::PutU32(h + TXN_OFS_MARK, x.ulMark);
    plat::PutI16(h + TXN_OFS_KIND, x.sKind);
    plat::PutU16(h + TXN_OFS_DETAIL_LENGTH, std::uint16_t(x.aucDetail.size()));
    plat::PutU32(h + TXN_OFS_DATA_LENGTH, std::uint32_t(x.aucData.size()));
    h[TXN_OFS_APPLIED] = x.ucApplied;
    h[TXN_OFS_INDEX_TYPE] = x.ucIndexType;
    h[TXN_OFS_ANSI] = x.ucAnsi;
    h[TXN_OFS_ENCRYPT] = x.ucEncrypt;
    CopyName(h + TXN_OFS_FILE, x.strFile);
    CopyName(h + TXN_OFS_TABLE, x.strTable);
    h[TXN_OFS_TABLE_TYPE] = x.ucTableType;
    h[TXN_OFS_ENCRYPT_VERSION] = x.ucEncryptVersion;
}

// Checks a header read from disk and fills *x only when every test passes. Detail and data are not
// loaded; their lengths go back to Read, which fetches them.
bool TxnDecodeHeader(const std::uint8_t *h, std::uint32_t ulOffset, TXN_ENTRY *x, std::uint32_t *pulDetail,
                     std::uint32_t *pulData)
{
    const std::int32_t lLength = plat::GetI32(h + TXN_OFS_LENGTH);
    const std::uint32_t ulBack = plat::GetU32(h + TXN_OFS_BACK_LINK);
    const std::int16_t sKind = plat::GetI16(h + TXN_OFS_KIND);
    const std::uint16_t usDetail = plat::GetU16(h + TXN_OFS_DETAIL_LENGTH);
    const std::int32_t lData = plat::GetI32(h + TXN_OFS_DATA_LENGTH);
    // A zeroed header has length 0 and fails here, which is how Scan finds the end of the entries.
    // A link must point to an earlier offset, so a chain followed backwards cannot loop.
    if (lLength < std::int32_t(TXN_HEADER_SIZE) || ulBack >= ulOffset) return false;
    if (sKind < TXN_KIND_REDO || sKind > TXN_KIND_LATE_REDO) return false;
    if (usDetail == 0 || usDetail > TXN_DETAIL_MAX || lData < 0) return false;
    if (h[TXN_OFS_APPLIED] > 1 || h[TXN_OFS_ANSI] > 1 || h[TXN_OFS_ENCRYPT] > 1) return false;
    if (h[TXN_OFS_TABLE_TYPE] != 1 && h[TXN_OFS_TABLE_TYPE] != 2) return false;
    // The three parts must add up exactly: 40 bytes of detail and 200 of data need a length of the
    // header size plus 240. The sum is made in 64 bits so that damaged lengths cannot wrap round
    // to a match.
    if (std::int64_t(lLength) != std::int64_t(TXN_HEADER_SIZE) + usDetail + lData) return false;
    x->ulOffset = ulOffset;
    x->ulNumber = plat::GetU32(h + TXN_OFS_NUMBER);
    x->ulBackLink = ulBack;
    x->ulMark = plat::GetU32(h + TXN_OFS_MARK);
    x->sKind = sKind;
    x->ucApplied = h[TXN_OFS_APPLIED];
    x->ucIndexType = h[TXN_OFS_INDEX_TYPE];
    x->ucAnsi = h[TXN_OFS_ANSI];
    x->ucEncrypt = h[TXN_OFS_ENCRYPT];
    x->strFile = ReadName(h + TXN_OFS_FILE);
    x->strTable = ReadName(h + TXN_OFS_TABLE);
    x->ucTableType = h[TXN_OFS_TABLE_TYPE];
    x->ucEncryptVersion = h[TXN_OFS_ENCRYPT_VERSION];
    *pulDetail = usDetail;
    *pulData = std::uint32_t(lData);
    return true;
}

// ---- the file ---------------------------------------------------------------------

INTERNAL_ERROR TxnLog::WriteAt(const void *pv, std::uint32_t ulLength, std::uint32_t ulOffset)
{
    // Pre-extend past the write so that most appends keep the file's size.
    if (std::uint64_t(ulOffset) + ulLength > ulAllocated_) {
        // With 1000 bytes allocated, a write of 300 at offset 900 would end at 1200, so the file
        // grows to 1300 plus TXN_PRE_EXTEND.
        const std::uint64_t ullNew = std::uint64_t(ulAllocated_) + ulLength + TXN_PRE_EXTEND;
        // File offsets and ulAllocated_ are 32-bit values, so a larger size could not be tracked.
        if (ullNew > 0xFFFFFFFFull) return OsFailed(ERR_FILE_WRITE, strPath_);
        if (!plat::SetEndOfFileAt(stFile_, ullNew)) return OsFailed(ERR_SET_END_OF_FILE, strPath_);
        ulAllocated_ = std::uint32_t(ullNew);
    }
    // An empty part may come with a null pointer, so nothing is passed on to the file.
    if (ulLength == 0) return 0;
    if (!plat::WriteFileAtExact(stFile_, pv, ulLength, ulOffset)) return OsFailed(ERR_FILE_WRITE, strPath_);
    return 0;
}

// Overwrites the bytes from ulFrom up to but not including ulTo. It leaves the log end alone;
// Append and Truncate look after that.
INTERNAL_ERROR TxnLog::ZeroRange(std::uint32_t ulFrom, std::uint32_t ulTo)
{
    static const std::uint8_t aucZero[kZeroBlock] = {};
    for (std::uint32_t p = ulFrom; p < ulTo; p += kZeroBlock) {
        // The last block is cut to fit: 1000 to 1250 is written as 100, 100 and 50 bytes.
        const std::uint32_t n = std::min(kZeroBlock, ulTo - p);
        if (!plat::WriteFileAtExact(stFile_, aucZero, n, p)) return OsFailed(ERR_FILE_WRITE, strPath_);
    }
    return 0;
}

// Starts a new, empty log in the folder and closes whatever log the object held before.
INTERNAL_ERROR TxnLog::Create(const std::string &strFolder, bool bFlush)
{
    Close();
    bFlush_ = bFlush;
    std::string strBase = strFolder;
    if (strBase.empty() || strBase.back() != '/') strBase += '/';
    // The next free name: an existing log (of a crashed run that was not yet
    // recovered) is never opened over.
    for (std::uint32_t n = 1; n <= kMaxLogNumber; ++n) {
        char acName[32];
        std::snprintf(acName, sizeof acName, "_t-%05u.TPS", n);
        const std::string strPath = strBase + acName;
        // Share mode 0 keeps others from opening the log while it is in use, and kCreateNew fails
        // if the name exists, so two creators cannot end up with the same file.
        if (plat::CreateFile(strPath, plat::kGenericRead | plat::kGenericWrite, 0, plat::kCreateNew,
                             plat::kFileAttributeNormal, stFile_)) {
            strPath_ = strPath;
            break;
        }
        const plat::ErrorCode c = plat::GetLastError();
        // These errors only mean that the number is taken, so the next one is tried; any other
        // error would repeat for each name and ends the search.
        if (c != plat::kErrFileExists && c != plat::kErrAlreadyExists && c != plat::kErrSharingViolation)
            return OsFailed(ERR_FILE_NOT_OPENED, strPath);
    }
    if (!stFile_.IsOpen()) return OsFailed(ERR_FILE_NOT_OPENED, strBase + "_t-*.TPS");
    // From here on the file exists, so every failure removes it again; otherwise a log without a
    // complete banner would be left in the folder.
    auto fail = [this](INTERNAL_ERROR e) {
        (void)CloseAndDelete();
        return e;
    };
    // Access is narrowed to the owner before the first byte is written.
    if (!plat::SetFileOwnerOnly(stFile_)) return fail(OsFailed(ERR_FILE_NOT_OPENED, strPath_));
    ulAllocated_ = 0;
    ulLargest_ = 0;
    ulLastEntry_ = 0;
    // With ulAllocated_ at 0 this first write also pre-extends the file.
    if (const INTERNAL_ERROR e = WriteAt(TXN_BANNER, TXN_BANNER_SIZE, 0)) return fail(e);
    ulLogEnd_ = TXN_BANNER_SIZE;
    if (bFlush_) {
        if (const INTERNAL_ERROR e = Flush()) return fail(e);
        // Flushing the file secures its content; the directory is synced as well so that the new
        // name lasts too.
        if (!plat::SyncDirectoryOf(strPath_)) return fail(OsFailed(ERR_FILE_WRITE, strPath_));
    }
    return 0;
}

INTERNAL_ERROR TxnLog::Open(const std::string &strPath, bool bFlush)
{
    Close();
    bFlush_ = bFlush;
    if (!plat::CreateFile(strPath, plat::kGenericRead | plat::kGenericWrite, 0, plat::kOpenExisting,
                          plat::kFileAttributeNormal, stFile_))
        return OsFailed(ERR_FILE_NOT_OPENED, strPath);
    strPath_ = strPath;
    std::uint64_t ullSize = 0;
    std::uint8_t aucHead[TXN_BANNER_SIZE];
    if (!plat::GetFileSize(stFile_, &ullSize)) return OsFailed(ERR_FILE_OFFSET, strPath);
    // Byte 0 (the state) and bytes 1 to 4 (the largest data length) change during use, so only the
    // text from byte 5 on is compared with the banner.
    if (ullSize <= TXN_BANNER_SIZE || ullSize > 0xFFFFFFFFull ||
        !plat::ReadFileAtExact(stFile_, aucHead, TXN_BANNER_SIZE, 0) ||
        std::memcmp(aucHead + 5, TXN_BANNER + 5, 24) != 0 || aucHead[29] != 0) {
        Close();
        return ERR_TPS_LOG_DATA;
    }
    // Set before the scan, because Read refuses an entry that reaches beyond ulAllocated_.
    ulAllocated_ = std::uint32_t(ullSize);
    const std::uint32_t ulLargest = plat::GetU32(aucHead + 1);
    // Four blanks (0x20202020) mean that no data length has been recorded yet and count as 0.
    ulLargest_ = ulLargest == 0x20202020u ? 0 : ulLargest;
    // The log end is behind the last valid entry.
    std::vector<TXN_ENTRY> a;
    if (const INTERNAL_ERROR e = Scan(&a, false)) return e;
    ulLogEnd_ = a.empty() ? TXN_BANNER_SIZE : a.back().ulOffset + a.back().Length();
    ulLastEntry_ = a.empty() ? 0 : a.back().ulOffset;
    return 0;
}

// Writes the entry at the log end and sets its offset and back link itself, overwriting what the
// caller had there. It does not flush; a caller that needs the entry on disk must do so.
INTERNAL_ERROR TxnLog::Append(TXN_ENTRY &x, bool *pbBroken)
{
    *pbBroken = false;
    x.ulOffset = ulLogEnd_;
    x.ulBackLink = ulLastEntry_;
    const std::uint32_t ulLength = x.Length();
    // Keeps the log end within a signed 32-bit value; nothing has been written yet, so a refusal
    // needs no cleaning up.
    if (std::uint64_t(ulLogEnd_) + ulLength > 0x7FFFFFFFull) return OsFailed(ERR_FILE_WRITE, strPath_);
    std::uint8_t aucHeader[TXN_HEADER_SIZE];
    TxnEncodeHeader(x, aucHeader);
    // Header, detail and data one after the other; only a write that passes
    // the pre-extended size grows the file.
    const std::uint32_t ulDetail = ulLogEnd_ + TXN_HEADER_SIZE;
    INTERNAL_ERROR e = WriteAt(aucHeader, TXN_HEADER_SIZE, ulLogEnd_);
    if (!e) e = WriteAt(x.aucDetail.data(), std::uint32_t(x.aucDetail.size()), ulDetail);
    if (!e && !x.aucData.empty())
        e = WriteAt(x.aucData.data(), std::uint32_t(x.aucData.size()), ulDetail + std::uint32_t(x.aucDetail.size()));
    JEX_CRASH_POINT("txn.log.after_entry");
    // The banner keeps the largest data length of the log at offset 1, rewritten only when an
    // entry exceeds it. If that write fails, the entry itself is withdrawn below.
    if (!e && x.aucData.size() > ulLargest_) {
        std::uint8_t auc[4];
        plat::PutU32(auc, std::uint32_t(x.aucData.size()));
        e = WriteAt(auc, 4, 1);
        if (!e) ulLargest_ = std::uint32_t(x.aucData.size());
    }
    if (e) {
        // The entry's bytes go back to zero so that a scan stops before it.
        const std::uint32_t ulEnd = std::uint32_t(std::min<std::uint64_t>(ulAllocated_, std::uint64_t(ulLogEnd_) + ulLength));
        // If even the zeros cannot be written, remains of the entry may still look valid to a
        // scan; the caller learns this through pbBroken.
        if (ulEnd > ulLogEnd_ && ZeroRange(ulLogEnd_, ulEnd))
            *pbBroken = true;
        return e;
    }
    // Both move only after everything is written, so a failed entry is neither counted nor linked
    // to.
    ulLastEntry_ = ulLogEnd_;
    ulLogEnd_ += ulLength;
    return 0;
}

// Loads and checks one entry. ERR_TPS_LOG_DATA means that no valid entry starts here; other errors
// mean that reading itself failed, and Scan treats the two differently.
INTERNAL_ERROR TxnLog::Read(std::uint32_t ulOffset, TXN_ENTRY *x)
{
    std::uint8_t h[TXN_HEADER_SIZE];
    std::uint32_t ulDone = 0;
    if (!plat::ReadFileAt(stFile_, h, TXN_HEADER_SIZE, ulOffset, &ulDone)) return OsFailed(ERR_FILE_READ, strPath_);
    // No bytes at all is the end of the file, an ordinary end for Scan; a partly read header is
    // reported as a read error.
    if (ulDone < TXN_HEADER_SIZE) return ulDone == 0 ? ERR_TPS_LOG_DATA : ERR_FILE_READ;
    std::uint32_t ulDetail = 0, ulData = 0;
    if (!TxnDecodeHeader(h, ulOffset, x, &ulDetail, &ulData)) return ERR_TPS_LOG_DATA;
    // Tested before the resizes, so that a damaged length cannot ask for more memory than the file
    // could fill.
    if (std::uint64_t(ulOffset) + TXN_HEADER_SIZE + ulDetail + ulData > ulAllocated_) return ERR_TPS_LOG_DATA;
    x->aucDetail.resize(ulDetail);
    x->aucData.resize(ulData);
    if (!plat::ReadFileAtExact(stFile_, x->aucDetail.data(), ulDetail, ulOffset + TXN_HEADER_SIZE))
        return OsFailed(ERR_FILE_READ, strPath_);
    if (ulData && !plat::ReadFileAtExact(stFile_, x->aucData.data(), ulData, ulOffset + TXN_HEADER_SIZE + ulDetail))
        return OsFailed(ERR_FILE_READ, strPath_);
    return 0;
}

INTERNAL_ERROR TxnLog::Scan(std::vector<TXN_ENTRY> *pa, bool bWithData)
{
    pa->clear();
    std::uint32_t ulOffset = TXN_BANNER_SIZE;
    // The first entry of a log has back link 0, so the chain test holds from the start.
    std::uint32_t ulPrevious = 0;
    for (;;) {
        TXN_ENTRY x;
        const INTERNAL_ERROR e = Read(ulOffset, &x);
        if (e == ERR_TPS_LOG_DATA) break;   // a zeroed or torn area ends the entries
        if (e) return e;
        // The chain must link back to the entry before: a stale entry behind
        // a cut does not belong to this log's run.
        if (x.ulBackLink != ulPrevious) break;
        if (!bWithData) x.aucData.clear();
        ulPrevious = ulOffset;
        ulOffset += x.Length();
        pa->push_back(std::move(x));
    }
    return 0;
}

// The state is byte 0 of the banner and is overwritten in place, so the entries are not touched.
INTERNAL_ERROR TxnLog::SetState(std::uint8_t ucState)
{
    if (!plat::WriteFileAtExact(stFile_, &ucState, 1, 0)) return OsFailed(ERR_FILE_WRITE, strPath_);
    return FlushIfDurable();
}

INTERNAL_ERROR TxnLog::ReadState(std::uint8_t *pucState)
{
    if (!plat::ReadFileAtExact(stFile_, pucState, 1, 0)) return OsFailed(ERR_FILE_READ, strPath_);
    return 0;
}

// ulOffset is the start of the entry. Only its applied byte changes, and nothing is flushed here.
INTERNAL_ERROR TxnLog::MarkApplied(std::uint32_t ulOffset)
{
    const std::uint8_t uc = 1;
    if (!plat::WriteFileAtExact(stFile_, &uc, 1, ulOffset + TXN_OFS_APPLIED)) return OsFailed(ERR_FILE_WRITE, strPath_);
    return 0;
}

// Removes the entry at ulOffset and all behind it; ulOffset must be the start of an entry. The
// file keeps its size, so the freed space serves later appends.
INTERNAL_ERROR TxnLog::Truncate(std::uint32_t ulOffset)
{
    // An offset outside the entries leaves nothing to cut and counts as success.
    if (ulOffset < TXN_BANNER_SIZE || ulOffset >= ulLogEnd_) return 0;
    std::uint32_t ulBack = 0;
    if (ulOffset > TXN_BANNER_SIZE) {
        TXN_ENTRY x;
        if (const INTERNAL_ERROR e = Read(ulOffset, &x)) return e;
        // The link is read before the zeros destroy it. With entries at 400 and 900 and the end at
        // 1200, cutting at 900 makes 900 the new end and 400 the last entry.
        ulBack = x.ulBackLink;
    }
    if (const INTERNAL_ERROR e = ZeroRange(ulOffset, ulLogEnd_)) return e;
    ulLogEnd_ = ulOffset;
    ulLastEntry_ = ulBack;
    return 0;
}

INTERNAL_ERROR TxnLog::Flush()
{
    if (!plat::FlushFileBuffers(stFile_)) return OsFailed(ERR_FILE_WRITE, strPath_);
    return 0;
}

INTERNAL_ERROR TxnLog::CloseAndDelete()
{
    // Close clears strPath_, so the name is copied first. An empty name means that no log is held,
    // which makes a second call harmless.
    const std::string strPath = strPath_;
    Close();
    if (strPath.empty()) return 0;
    if (!plat::DeleteFile(strPath)) return OsFailed(ERR_FILE_NOT_OPENED, strPath);
    // bFlush_ outlives Close and still tells whether this log was a durable one. The result is
    // ignored, as the file has already been deleted.
    if (bFlush_) (void)plat::SyncDirectoryOf(strPath);
    return 0;
}

// Returns the object to its state without a log; Create and Open call it first, so nothing carries
// over from an earlier file.
void TxnLog::Close()
{
    if (stFile_.IsOpen()) (void)plat::CloseHandle(stFile_);
    strPath_.clear();
    ulLogEnd_ = TXN_BANNER_SIZE;
    ulLastEntry_ = 0;
    ulAllocated_ = 0;
    ulLargest_ = 0;
}

std::vector<std::string> TxnListLogs(const std::string &strFolder)
{
    std::vector<std::string> a;
    std::string strBase = strFolder;
    if (strBase.empty() || strBase.back() != '/') strBase += '/';
    plat::FindHandle h;
    plat::FindData d;
    if (!plat::FindFirstFile(strBase + "*.TPS", h, d)) return a;
    do {
        // The search gives bare names, so the folder is put in front and the result can go
        // straight to TxnLog::Open.
        if (!(d.attributes & plat::kFileAttributeDirectory)) a.push_back(strBase + d.name);
    } while (plat::FindNextFile(h, d));
    // Numbers in the names are padded with zeros, so sorting by name also sorts by number:
    // _t-00002 comes before _t-00010.
    std::sort(a.begin(), a.end());
    return a;
}
