/*
 * Builds one index order from a table and swaps the finished file in for the old one.
 * RddBuildIndex decodes the request into a Build, the state that the later steps share, and Run
 * takes it through compile, scan, sort, write and replace. The scan evaluates conditions and keys
 * and feeds fixed-width items (key bytes, then record number) into the sort; the merge hands them
 * in order to the page builder of the file's kind. Key length, pad and compare mode must be
 * settled before the sort is set up, because they shape its items. The output goes to a temporary
 * file in the index's folder, so a failure before Replace leaves the old index file as it was.
 */
#include "index/index_build.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "client/error_codes.h"
#include "expr/exp_code.h"
#include "expr/exp_compile.h"
#include "expr/exp_convert.h"
#include "expr/exp_eval.h"
#include "expr/exp_keys.h"
#include "index/cdx_kind.h"
#include "index/cdx_tags.h"
#include "index/compact_build.h"
#include "index/compact_format.h"
#include "index/compact_store.h"
#include "index/fts_build.h"
#include "index/idx_tree.h"
#include "index/index_file.h"
#include "index/index_sort.h"
#include "index/ntx.h"
#include "platform/byteorder.h"
#include "platform/lasterror.h"
#include "platform/sync.h"
#include "runtime/alloc.h"
#include "runtime/config.h"
#include "runtime/crypt.h"
#include "runtime/resources.h"
#include "runtime/service.h"
#include "table/dbf_format.h"
#include "table/positioning.h"
#include "table/record.h"
#include "table/table_util.h"
#include "table/work_area.h"
#include "table/write_back.h"

// When nonzero, this replaces the configured sort buffer size, in KB, for builds.
std::uint32_t gulBuildSortKbOverride = 0;

namespace {

using plat::GetU16;
using plat::GetU32;
using plat::PutU16;
using plat::PutU32;

// Bytes per large write of the page writers and per read of the table scan.
constexpr std::uint32_t kWriteBlock = 1u << 20;
constexpr std::uint32_t kReadBlock = 1u << 20;
// NTX signature bit of an order that does not cover the whole table.
constexpr std::uint16_t NTX_SIG_PARTIAL = 0x08;

// Signed reading of a 16-bit field: 0xFFFF comes out as -1, which tag and scope fields use for
// "none".
std::int16_t I16(const std::uint8_t *p) { return std::int16_t(GetU16(p)); }

// Compiled expressions of one build, freed on every path.
struct Code {
    // Filled by ExpCompile through its address. The destructor frees it, so a Code, and the Build
    // that holds three of them, must not be copied: both copies would free the same block.
    EXP_CODE *p = nullptr;
    ~Code() { if (p) MemFree(p); }
};

// The decoded request. An sTag of -1 means a file without tags, and an sScopeSlot of -1 means that
// the table is read in record order instead of through another order.
struct BuildRequest {
    std::uint8_t ucCode = 0;
    std::uint16_t usHandle = 0;
    std::uint8_t ucKind = 0;
    std::int16_t sSlot = 0, sTag = -1, sScopeSlot = -1, sScopeTag = -1;
    bool bUnique = false, bDescending = false, bFor = false, bWhile = false, bCustom = false, bCustom2 = false,
         bContent = false;
    std::uint8_t ucReadOption = 0, ucPad = ' ';
    std::string strName, strKey, strFor, strWhile;
    std::uint16_t usKeyLength = 0;
    std::int16_t sDecimals = 0;
    // The scope: a nonzero ulRecord limits the build to one record and wins over ulNext, the
    // largest number of records to visit. ulStart counts only in a partial build. bRest sets no
    // limit but makes the build partial, so that it begins at ulStart.
    std::uint32_t ulStart = 0, ulNext = 0, ulRecord = 0;
    bool bRest = false;
    FTS_BUILD stFts;   // content orders
};

// A NUL-terminated text of the data at *pulAt; false when it runs past the end.
bool Text(const std::uint8_t *d, std::uint32_t n, std::uint32_t *pulAt, std::string *out)
{
    std::uint32_t i = *pulAt;
    while (i < n && d[i] != 0) ++i;
    // Nothing has been changed at this point, so a failed call leaves both the position and the
    // output text as they were. On success the position moves past the NUL and the next call reads
    // the next text.
    if (i >= n) return false;
    out->assign(reinterpret_cast<const char *>(d + *pulAt), i - *pulAt);
    *pulAt = i + 1;
    return true;
}

// Takes the fixed fields from the request header h and the names, expressions and scope from the
// connection's data buffer. Tag and slot numbers are range-checked here, before later steps use
// them as indexes.
INTERNAL_ERROR Decode(std::uint32_t ulConnection, const std::uint8_t *h, BuildRequest *q)
{
    q->ucCode = h[0];
    q->usHandle = GetU16(h + 1);
    q->ucKind = h[3];
    q->sSlot = I16(h + 4);
    q->sTag = I16(h + 6);
    q->sScopeSlot = I16(h + 12);
    q->sScopeTag = I16(h + 14);
    q->ucReadOption = h[16];
    if (q->sTag < -1 || q->sTag > 49) return TblLogged(ERR_BAD_TAG_NUMBER, ulConnection);
    if (q->sScopeTag < -1 || q->sScopeTag > 49) return TblLogged(ERR_BAD_TAG_NUMBER, ulConnection);
    if (q->sSlot < 0 || q->sSlot >= INDEX_SLOTS) return TblLogged(ERR_BAD_INDEX_NUMBER, ulConnection);
    if (q->sScopeSlot < -1 || q->sScopeSlot >= INDEX_SLOTS) return TblLogged(ERR_BAD_INDEX_NUMBER, ulConnection);
    if (const INTERNAL_ERROR e = TblCheckHandle(ulConnection, q->usHandle)) return e;
    // Request code 39 sends its flags as four separate bytes; the other codes pack them into one
    // 16-bit word at the same place, with room for the custom and content bits.
    if (q->ucCode == 39) {
        q->bUnique = h[8] != 0;
        q->bDescending = h[9] != 0;
        q->bFor = h[10] != 0;
        q->bWhile = h[11] != 0;
    } else {
        const std::uint16_t f = GetU16(h + 8);
        q->bUnique = f & 0x01;
        q->bDescending = f & 0x02;
        q->bFor = f & 0x04;
        q->bWhile = f & 0x08;
        q->bCustom = f & 0x10;
        q->bCustom2 = f & 0x20;
        q->bContent = q->ucCode == 79 && (f & 0x40);
        if (q->ucCode == 79) q->ucPad = h[17];
    }
    const USER_ENTRY *u = TblUser(ulConnection);
    // The smaller of the stated length and the buffer size bounds the reads below, so a stated
    // length beyond the buffer cannot lead past its end. Without a buffer n is 0 and the next
    // check fails.
    const std::uint32_t n = u && u->pucDataBuffer ? std::min(u->ulDataLength, u->ulDataBufferSize) : 0;
    const std::uint8_t *d = u ? u->pucDataBuffer : nullptr;
    // For code 79 the fixed block lies 118 bytes further into the data; the offsets below are
    // relative to b.
    const std::uint32_t b = q->ucCode == 79 ? 118 : 0;
    std::uint32_t at = 0;
    // The fixed fields reach up to byte b + 27, hence the minimum of b + 28 bytes. The name is
    // read from byte 0 of the data for both layouts.
    if (n < b + 28 || !Text(d, n, &at, &q->strName)) return TblLogged(ERR_BAD_DATA_POINTER, ulConnection);
    q->usKeyLength = GetU16(d + b + 11);
    q->sDecimals = I16(d + b + 13);
    q->ulStart = GetU32(d + b + 15);
    q->ulNext = GetU32(d + b + 19);
    q->ulRecord = GetU32(d + b + 23);
    q->bRest = d[b + 27] != 0;
    // The key text starts right behind the fixed block, whatever the length of the name, so the
    // position left by the name is dropped.
    at = b + 28;
    // The order of these reads is the order of the texts in the data: key, FOR, WHILE. A
    // condition's text is present only when its flag is set, and reading it without the flag would
    // shift the texts after it.
    if (!Text(d, n, &at, &q->strKey) || (q->bFor && !Text(d, n, &at, &q->strFor)) ||
        (q->bWhile && !Text(d, n, &at, &q->strWhile)))
        return TblLogged(ERR_BAD_DATA_POINTER, ulConnection);
    // Decimals that leave no digit before the point.
    if (q->usKeyLength > 1 && q->sDecimals >= std::int16_t(q->usKeyLength) - 1)
        q->sDecimals = std::int16_t(q->usKeyLength - 2);
    // By now a length of 10 with 12 decimals has become 8 decimals, and a length of 2 with 1
    // decimal has become 0. Negative values end up as 0 here.
    if (q->sDecimals < 0) q->sDecimals = 0;
    if (q->bContent) return FtsBuildDecode(ulConnection, h, d, n, b + 28, q->bFor, q->bWhile, &q->strFor, &q->strWhile, &q->stFts);
    return 0;
}

// Both kinds go through the same writer and key rules; the build kind adds the partial marks and
// the order name to the header.
bool IsNtxKind(std::uint8_t k) { return k == INDEX_TYPE_NTX || k == INDEX_TYPE_NTX_BUILD; }

// The connection's progress fields while the build runs.
class Progress {
public:
    explicit Progress(std::uint32_t ulConnection) : u_(TblUser(ulConnection))
    {
        // Without a user entry the object does nothing; each of its methods tests for that.
        if (!u_) return;
        u_->aulProgressData[0] = BUILD_PROGRESS_OPERATION;
        u_->aulProgressData[1] = 0;
        u_->ulProgressValue = 0;
        // The length is set after the values here and cleared before them in the destructor, so a
        // nonzero length goes with initialised progress fields.
        u_->usProgressLength = USER_PROGRESS_BYTES;
    }
    ~Progress()
    {
        if (!u_) return;
        u_->usProgressLength = 0;
        u_->aulProgressData[0] = 0;
        u_->aulProgressData[1] = 0;
        u_->ulProgressValue = 0;
    }
    // Called after a record has been taken: its record number and the keys sorted so far, which
    // can be fewer than the records visited because of FOR.
    void Note(std::uint32_t ulRecord, std::uint32_t ulKeys)
    {
        if (!u_) return;
        u_->aulProgressData[1] = ulRecord;
        u_->ulProgressValue = ulKeys;
    }
    // A request to stop is only noticed when the scan polls this after a record; the merge and the
    // page writing do not look at it.
    bool Aborted() const { return u_ && UserAbortFlag(*u_) == USER_ABORT_REQUESTED; }

private:
    USER_ENTRY *u_;
};

// A file beside the index file that the build writes; deleted unless kept.
class BuildFile {
public:
    ~BuildFile()
    {
        // The handle is closed before the delete. A file that was moved into place has been marked
        // with Keep, and an empty path means that no file was created.
        if (f_.IsOpen()) plat::CloseHandle(f_);
        if (!strPath_.empty() && !bKept_ && !plat::DeleteFile(strPath_)) plat::DeleteFile(strPath_);
    }
    // A unique temporary name in the folder of pszIndex.
    static INTERNAL_ERROR Name(std::uint32_t ulConnection, const char *pszIndex, std::string *pstr)
    {
        std::string folder(pszIndex);
        // "/data/cust.cdx" gives the folder "/data/"; a name without a slash gives an empty folder
        // and so a bare file name. Staying in the index's own folder makes the final move a rename
        // within one directory.
        const std::size_t slash = folder.find_last_of('/');
        folder = slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
        char acName[16] = {};
        if (const INTERNAL_ERROR e = FileMakeTempName(acName, sizeof acName)) return e;
        *pstr = folder + acName;
        if (pstr->size() > TBL_MAX_PATH) return TblLogged(BUILD_ERR_PATH, ulConnection, pstr->c_str());
        return 0;
    }
    INTERNAL_ERROR Create(std::uint32_t ulConnection, const char *pszIndex)
    {
        if (const INTERNAL_ERROR e = Name(ulConnection, pszIndex, &strPath_)) return e;
        if (!plat::CreateFile(strPath_, plat::kGenericRead | plat::kGenericWrite, 0, plat::kCreateNew,
                              plat::kFileAttributeNormal, f_)) {
            LOG_ERROR(plat::GetLastError(), ulConnection, strPath_.c_str());
            // Creation also fails when the name already exists. With the path cleared, the
            // destructor does not delete a file that this build did not make.
            strPath_.clear();
            return TblLogged(ERR_MERGE_FILE_CREATE, ulConnection, pszIndex);
        }
        return 0;
    }
    plat::File &File() { return f_; }
    const std::string &Path() const { return strPath_; }
    void Keep() { bKept_ = true; }

private:
    plat::File f_;
    std::string strPath_;
    bool bKept_ = false;
};

// Run fills this in stages: the table and index numbers first, then the compiled expressions, then
// kind, key length and pad, then the sort. The writers add the positions that Replace and the IDX
// header need.
struct Build {
    std::uint32_t ulConnection = 0;
    BuildRequest q;
    std::uint32_t ulWorkArea = 0, ulTable = 0, ulEntry = 0, ulScopeEntry = 0;
    INDEX_ENTRY *e = nullptr;
    Code key, forCond, whileCond;
    std::uint8_t ucKind = 0;          // writer
    std::uint8_t ucExpKind = EXP_KEY_NTX;
    // The final key length, after the numeric rule and the cap in Run. It is also the offset of
    // the record number in a sort item.
    std::uint32_t kl = 0;
    bool bBinary = false;             // FoxPro keys compared as bytes
    std::uint8_t ucPad = ' ';
    // True when the scope may leave out part of the table: WHILE, a record count, a single record
    // or REST. A FOR condition alone does not set it.
    bool bPartial = false;
    bool bJxk = false;
    std::uint32_t ulNextPos = 0;      // after the last page of a compact or IDX build
    std::uint32_t ulTagHeaderPos = 0; // of the tag built, as its directory holds it
    std::uint32_t ulPageSize = CIDX_PAGE_SIZE;   // compound and compact files
    SORT_CONTROL sort;
    std::uint32_t ulKeys = 0;
};

// Compiles the expressions the request has. A condition that is not there keeps a null pointer,
// which TakeRecord reads as "no condition".
INTERNAL_ERROR Compile(Build &b)
{
    auto one = [&](const std::string &text, std::uint32_t ulRole, Code *c) -> INTERNAL_ERROR {
        if (const INTERNAL_ERROR e = ExpCompile(b.ulWorkArea, b.ulConnection, text.c_str(), &c->p, ulRole)) {
            LOG_ERROR(e, b.ulConnection, text.c_str());
            return e;
        }
        return 0;
    };
    // A content order's key expression names its field: its words are the keys.
    if (const INTERNAL_ERROR e = b.q.bContent ? 0 : one(b.q.strKey, EXP_ROLE_KEY, &b.key)) return e;
    if (b.q.bFor)
        if (const INTERNAL_ERROR e = one(b.q.strFor, EXP_ROLE_CONDITION, &b.forCond)) return e;
    if (b.q.bWhile)
        if (const INTERNAL_ERROR e = one(b.q.strWhile, EXP_ROLE_WHILE, &b.whileCond)) return e;
    return 0;
}

// Evaluates a FOR or WHILE condition on the record bytes given. A null or non-logical result
// counts as false and not as an error, so a WHILE that yields null ends the scan. The role passed
// as base goes into the context as the error base.
INTERNAL_ERROR Condition(Build &b, const EXP_CODE *c, const std::uint8_t *rec, std::uint32_t r, std::uint16_t base,
                         bool *pbTrue)
{
    EXP_CONTEXT x;
    x.ulConnection = b.ulConnection;
    x.pucRecord = rec;
    x.ulWorkArea = b.ulWorkArea;
    x.ulRecordNumber = r;
    x.usErrorBase = base;
    EXP_RESULT res{};
    if (const INTERNAL_ERROR e = ExpEvaluate(&x, c, &res)) return e;
    *pbTrue = res.usType == EXP_R_LOGICAL && !res.ucNull && res.u.sLogical != 0;
    return 0;
}

// One record in scope: WHILE (false ends: *pbEnd), FOR, the key into the sort.
INTERNAL_ERROR TakeRecord(Build &b, std::uint8_t *rec, std::uint32_t r, std::vector<std::uint8_t> &item,
                          bool *pbEnd)
{
    WORK_AREA &w = gpstWorkAreaTable[b.ulWorkArea];
    const OPEN_TABLE &t = gpstFileTable[b.ulTable];
    // The leading bytes stay out of the decryption, as rec[0] tells whether the record is
    // encrypted at all. With a record prefix of 4 a JXB record is decrypted from byte 5, other
    // tables from byte 1.
    const std::uint32_t ulStart = t.ucTableType == TBL_TYPE_JXB ? 1u + t.usRecordPrefix : 1u;
    // This must come before the conditions and the key, which all read rec. The last test keeps
    // the unsigned length in the call from wrapping when the record has nothing after its leading
    // bytes.
    if (w.ucEncryptOn && w.pstCipher && TblIsRecordEncrypted(rec[0], t.ucTableType) && ulStart < t.ulRecordLength)
        CryptDecryptBlock(r, rec + ulStart, rec + ulStart, w.pstCipher, t.ulRecordLength - ulStart);
    bool bTrue = true;
    if (b.whileCond.p) {
        if (const INTERNAL_ERROR e = Condition(b, b.whileCond.p, rec, r, EXP_ROLE_WHILE, &bTrue)) return e;
        if (!bTrue) {
            *pbEnd = true;
            return 0;
        }
    }
    // A record that fails FOR is left out without ending the scan. It has already been counted as
    // visited, so a limit of 10 means 10 records looked at, not 10 keys.
    if (b.forCond.p) {
        if (const INTERNAL_ERROR e = Condition(b, b.forCond.p, rec, r, EXP_ROLE_CONDITION, &bTrue)) return e;
        if (!bTrue) return 0;
    }
    // One record of a content order can give several keys, so the sort and the key counter go to
    // the word splitter and the single-key path below is not used.
    if (b.q.bContent) return FtsBuildAddRecord(b.ulConnection, b.ulWorkArea, rec, r, b.kl, &b.sort, &b.q.stFts, &b.ulKeys);
    EXP_KEY_REQUEST k;
    k.ulConnection = b.ulConnection;
    k.ulWorkArea = b.ulWorkArea;
    k.pucRecord = rec;
    k.ulRecordNumber = r;
    k.ucPad = b.ucPad;
    k.ucIndexKind = b.ucExpKind;
    k.sNtxDecimals = b.q.sDecimals;
    std::uint16_t usLength = 0;
    std::int16_t sDec = 0;
    if (const INTERNAL_ERROR e = ExpEvalKeyFor(k, b.key.p, item.data(), std::uint16_t(b.kl), &usLength, &sDec))
        return e;
    // The record number follows the key in host byte order; with a key length of 10 it fills bytes
    // 10 to 13. The sort compares it as a number after the key, and the take functions read it
    // back the same way.
    std::memcpy(item.data() + b.kl, &r, 4);
    if (const INTERNAL_ERROR e = SortAdd(&b.sort, item.data())) return e;
    ++b.ulKeys;
    return 0;
}

// Visits the records in scope and calls TakeRecord on them, either in record order or along
// another order. It ends at the end of the table or order, at the visit limit, or when WHILE turns
// false.
INTERNAL_ERROR Scan(Build &b, Progress &progress)
{
    OPEN_TABLE &t = gpstFileTable[b.ulTable];
    // The record-order loop stops at the count taken here, so records appended while the build
    // runs are not reached by it.
    const std::uint32_t ulCount = t.ulRecordCount;
    std::vector<std::uint8_t> rec(t.ulRecordLength + 1), item(b.kl + 4 + 8, 0);
    // A single record wins over a count; with neither, the limit is the largest 64-bit number and
    // never stops the scan.
    std::uint64_t ullLimit = b.q.ulRecord ? 1 : (b.q.ulNext ? b.q.ulNext : ~0ull);
    // A custom order starts without keys, so its table is not read.
    if (b.q.bCustom || ulCount == 0) return 0;
    bool bEnd = false;
    std::uint32_t ulVisited = 0;
    auto step = [&](std::uint32_t r) -> INTERNAL_ERROR {
        // Counted before the conditions run, so records rejected by FOR use up the limit too.
        ++ulVisited;
        if (const INTERNAL_ERROR e = TakeRecord(b, rec.data(), r, item, &bEnd)) return e;
        progress.Note(r, b.ulKeys);
        // The error goes back to Run before the new file has been created, so an aborted scan
        // leaves the index file untouched.
        if (progress.Aborted()) return TblLogged(BUILD_ERR_ABORTED, b.ulConnection, b.e->szFileName);
        return 0;
    };
    if (b.q.sScopeSlot < 0) {
        // Record order, read in large blocks.
        READ_AHEAD_BLOCK blk{};
        // Whole records only, and at least one: a record length of 100 gives 10485 records, or
        // 1048500 bytes, and a record longer than the block still gets a buffer of its own size.
        std::vector<std::uint8_t> block(std::size_t(std::max<std::uint32_t>(1, kReadBlock / t.ulRecordLength)) *
                                        t.ulRecordLength);
        blk.ulCapacity = std::uint32_t(block.size() / t.ulRecordLength);
        blk.lDirection = 1;
        blk.pucBuffer = block.data();
        blk.ulToCome = ulCount;
        // A scope of 5 records from record 20 visits 20 to 24 when none of them is hidden or
        // skipped. A start beyond the record count leaves the loop without a pass and the order
        // empty.
        std::uint32_t r = b.q.ulRecord ? b.q.ulRecord : (b.bPartial && b.q.ulStart ? b.q.ulStart : 1);
        const bool bJxk = b.ucKind == INDEX_TYPE_JXK;
        for (; r <= ulCount && ulVisited < ullLimit && !bEnd; ++r) {
            const INTERNAL_ERROR e = DbfReadRecord(b.ulTable, r, rec.data(), &blk, b.ulConnection, b.q.usHandle, ' ');
            // Hidden records, like the deleted ones left out for JXK below, do not reach step and
            // so do not count toward the limit.
            if (e == MOVE_NOT_VISIBLE) continue;
            if (e) return e;
            if (bJxk && TblIsRecordDeleted(rec[0], t.ucTableType)) continue;
            if (const INTERNAL_ERROR e2 = step(r)) return e2;
        }
        return 0;
    }
    // Through the scope order: from the current record when the work area's
    // descent still stands there, else from the order's first record. A
    // descending compact IDX takes the scope order from its end backward.
    const bool bBackward = b.ucKind == INDEX_TYPE_CIDX && b.q.bDescending;
    std::uint32_t r = 0, ulLength = 0, ulLeaf = 0;
    INDEX_ORDER so;
    if (const INTERNAL_ERROR e = IndexMakeOrder(b.ulConnection, b.ulWorkArea, b.q.sScopeSlot, b.q.sScopeTag, &so))
        return e;
    if (b.bPartial && b.q.ulStart && IndexDescentValid(so, b.q.ulStart)) {
        r = b.q.ulStart;
        const INTERNAL_ERROR e = DbfReadRecord(b.ulTable, r, rec.data(), nullptr, b.ulConnection, b.q.usHandle, ' ');
        if (e && e != MOVE_NOT_VISIBLE) return e;
        if (e == MOVE_NOT_VISIBLE) r = 0;
    } else {
        // The first record comes from the end of the scope order that matches the direction of the
        // skips below.
        const auto end = bBackward ? MoveGoBottom : MoveGoTop;
        if (const INTERNAL_ERROR e = end(b.ulConnection, b.ulScopeEntry, b.q.usHandle, b.q.sScopeSlot, b.q.sScopeTag,
                                         rec.data(), &ulLength, &r, &ulLeaf, true, ' ', true))
            return e;
    }
    while (r != 0 && ulVisited < ullLimit && !bEnd) {
        if (const INTERNAL_ERROR e = step(r)) return e;
        // Tested again before moving, so that no further record is fetched once WHILE has ended
        // the scan or the limit is reached.
        if (bEnd || ulVisited >= ullLimit) break;
        std::uint16_t usEof = 0, usBof = 0;
        std::uint32_t ulFrom = r;
        INTERNAL_ERROR e;
        // A skip can land on a hidden record. The next one then starts from that record, so a run
        // of hidden records is stepped over until a visible one or the end (record 0).
        do {
            e = MoveSkip(b.ulConnection, b.q.usHandle, b.q.sScopeSlot, b.q.sScopeTag, ulFrom, bBackward ? -1 : 1,
                         nullptr, ' ', &usEof, &usBof, rec.data(), &ulLength, &r, nullptr, true);
            ulFrom = r;
        } while (e == MOVE_NOT_VISIBLE && r != 0);
        if (e) return e;
    }
    return 0;
}

// ---- writers ----------------------------------------------------------------------------

INTERNAL_ERROR WriteAt(const Build &b, BuildFile &f, const void *pv, std::uint32_t n, std::uint64_t at)
{
    // The system's error code goes to the log with the file name; the caller gets the general
    // write error.
    if (plat::WriteFileAtExact(f.File(), pv, n, at)) return 0;
    LOG_ERROR(plat::GetLastError(), b.ulConnection, f.Path().c_str());
    return ERR_WRITE_ERROR;
}

// State of the merge callbacks for NTX. The builder pointer stays null during the counting pass,
// and prev holds the last key seen, valid only while bHave is set.
struct NtxState {
    NTX_BUILDER *w;
    std::uint32_t kl;
    bool bUnique;
    bool bHave = false;
    std::vector<std::uint8_t> prev;
    std::uint64_t ullDistinct = 0;
};

// Unique orders keep the first record of each key: equal keys follow it
// directly (the record number sorts last).
INTERNAL_ERROR NtxCount(void *p, const std::uint8_t *rec, std::uint16_t)
{
    auto *s = static_cast<NtxState *>(p);
    // The merge delivers sorted keys, so comparing with the previous one is enough: A, A, B counts
    // as 2. bHave covers the first key, which could otherwise equal the zeroed prev and go
    // uncounted.
    if (!s->bHave || std::memcmp(s->prev.data(), rec, s->kl) != 0) {
        ++s->ullDistinct;
        std::memcpy(s->prev.data(), rec, s->kl);
        s->bHave = true;
    }
    return 0;
}

// Gives the builder the same keys that NtxCount counted: of equal keys in a unique order only the
// first arrives, and a non-unique order passes them all.
INTERNAL_ERROR NtxTake(void *p, const std::uint8_t *rec, std::uint16_t)
{
    auto *s = static_cast<NtxState *>(p);
    if (s->bUnique) {
        if (s->bHave && std::memcmp(s->prev.data(), rec, s->kl) == 0) return 0;
        std::memcpy(s->prev.data(), rec, s->kl);
        s->bHave = true;
    }
    std::uint32_t r;
    std::memcpy(&r, rec + s->kl, 4);
    return s->w->Add(rec, r);
}

// Sets each sort run back to its full record count, so that SortMerge can deliver the same items a
// second time.
void Rewind(SORT_CONTROL &s)
{
    for (SORT_RUN &r : s.vRuns) r.ulRemaining = r.ulRecords;
}

// The NTX builder is told the number of keys before it gets the first one. A unique order does not
// know that number until duplicates are dropped, so it merges twice: once to count and once to
// write.
INTERNAL_ERROR WriteNtx(Build &b, BuildFile &f)
{
    BUILD_PAGE_SINK sink(&f.File(), f.Path(), b.ulConnection, kWriteBlock);
    NtxState st{nullptr, b.kl, b.q.bUnique, false, std::vector<std::uint8_t>(b.kl), 0};
    std::uint64_t n = b.sort.ulRecordsSorted;
    if (b.q.bUnique && n) {
        if (const INTERNAL_ERROR e = SortMerge(&b.sort, &st, NtxCount, false)) return e;
        n = st.ullDistinct;
        Rewind(b.sort);
        // Without this the second pass would compare its first key with the last key of the first
        // pass; an order with a single distinct key would then lose it.
        st.bHave = false;
    }
    NTX_BUILDER w(&sink, b.kl, n);
    st.w = &w;
    // An empty order skips the merge but still goes through Finish, which supplies the root
    // position for the header.
    if (n)
        if (const INTERNAL_ERROR e = SortMerge(&b.sort, &st, NtxTake, false)) return e;
    std::uint32_t ulRoot = 0;
    if (const INTERNAL_ERROR e = w.Finish(&ulRoot)) return e;
    if (const INTERNAL_ERROR e = sink.Flush()) return e;
    std::vector<std::uint8_t> h(NTX_PAGE_SIZE, 0);
    const std::uint16_t m = NtxMaxItems(b.kl);
    std::uint16_t sig = 6;
    // The bits add up with those below: a plain order has 6, a FOR or descending one 7, a partial
    // build 15, and a plain order built through a scope order marked partial 14.
    if (b.q.bFor || b.q.bDescending) sig = 7;
    // Kind 5 marks an order that does not cover the whole table: a partial
    // build, or one through a scope order that is itself so marked.
    if (b.ucKind == INDEX_TYPE_NTX_BUILD) {
        if (b.bPartial) sig |= NTX_SIG_PARTIAL | 0x01;
        if (b.q.sScopeSlot >= 0) {
            const INDEX_ENTRY &se = gpstIndexTable[b.ulScopeEntry];
            if (se.ucIndexType == INDEX_TYPE_NTX && (se.usNtxSignature & NTX_SIG_PARTIAL)) sig |= NTX_SIG_PARTIAL;
        }
    }
    PutU16(h.data() + NTX_HDR_SIGNATURE, sig);
    PutU16(h.data() + NTX_HDR_COUNTER, 1);
    PutU32(h.data() + NTX_HDR_ROOT, ulRoot);
    PutU32(h.data() + NTX_HDR_FREE, 0);
    // An item holds a child page offset, a record number and the key, so it takes 8 bytes more
    // than the key: 18 for a key of 10.
    PutU16(h.data() + NTX_HDR_ITEM_SIZE, std::uint16_t(b.kl + 8));
    PutU16(h.data() + NTX_HDR_KEY_LENGTH, std::uint16_t(b.kl));
    PutU16(h.data() + NTX_HDR_DECIMALS, std::uint16_t(b.q.sDecimals));
    PutU16(h.data() + NTX_HDR_MAX_ITEMS, m);
    PutU16(h.data() + NTX_HDR_HALF_PAGE, std::uint16_t(m / 2));
    std::memcpy(h.data() + NTX_HDR_EXPRESSION, b.q.strKey.data(), std::min<std::size_t>(b.q.strKey.size(), 255));
    PutU16(h.data() + NTX_HDR_UNIQUE, b.q.bUnique ? 1 : 0);
    PutU16(h.data() + NTX_HDR_DESCENDING, b.q.bDescending ? 1 : 0);
    if (b.q.bFor) std::memcpy(h.data() + NTX_HDR_FOR, b.q.strFor.data(), std::min<std::size_t>(b.q.strFor.size(), 255));
    // The order name is stored only for the build kind and is cut at 10 bytes.
    if (b.ucKind == INDEX_TYPE_NTX_BUILD && !b.q.strName.empty())
        std::memcpy(h.data() + NTX_HDR_NAME, b.q.strName.data(), std::min<std::size_t>(b.q.strName.size(), 10));
    // The header is written last, when the root position is known and the buffered pages have been
    // flushed.
    return WriteAt(b, f, h.data(), NTX_PAGE_SIZE, 0);
}

struct CompactState {
    COMPACT_BUILDER *w;
    const Build *b;
    // Unique JXK orders: every record whose key was there already is logged and counted.
    bool bReportCollisions = false;
    bool bHave = false;
    std::vector<std::uint8_t> prev;
    std::uint32_t ulCollisions = 0;
};

INTERNAL_ERROR CompactTake(void *p, const std::uint8_t *rec, std::uint16_t usCount)
{
    auto *s = static_cast<CompactState *>(p);
    const std::uint32_t kl = s->b->kl;
    std::uint32_t r;
    std::memcpy(&r, rec + kl, 4);
    // Equal keys arrive in record order, so the lowest record number keeps the key and the later
    // ones are logged. Returning 0 lets the build go on without them. Unique orders of other kinds
    // pass duplicates on to the builder, which is told that the order is unique.
    if (s->bReportCollisions) {
        if (s->bHave && std::memcmp(s->prev.data(), rec, kl) == 0) {
            char acText[400];
            std::snprintf(acText, sizeof acText, "RECORD #%u   INDEX: %s   TAG: %s", r, s->b->e->szFileName,
                          s->b->q.strName.c_str());
            LOG_ERROR(SORT_ERR_UNIQUE, s->b->ulConnection, acText);
            ++s->ulCollisions;
            return 0;
        }
        std::memcpy(s->prev.data(), rec, kl);
        s->bHave = true;
    }
    return s->w->Add(rec, r, usCount);
}

std::uint8_t CompactOptions(const Build &b, bool bCompound)
{
    std::uint8_t o = bCompound ? 0x60 : 0x20;
    if (b.q.bUnique) o |= CIDX_OPT_UNIQUE;
    if (b.q.bFor) o |= CIDX_OPT_FOR;
    // The second custom flag has an effect only together with the first.
    if (b.q.bCustom) o |= CIDX_OPT_CUSTOM | (b.q.bCustom2 ? 0x02 : 0);
    return o;
}

INTERNAL_ERROR Failed(const Build &b, const char *pszName, INTERNAL_ERROR e)
{
    LOG_ERROR(e, b.ulConnection, pszName);
    return e;
}

// Pages from ulFirst on, root at ulRoot; the sibling links are exact as written.
INTERNAL_ERROR WriteCompactTree(Build &b, BuildFile &f, std::uint32_t ulFirst, std::uint32_t ulRoot)
{
    // Shared by the compact, plain IDX and compound writers. The caller has reserved the root
    // position and writes or has written the header; this merges the sorted items into pages and
    // leaves the position after the last one in ulNextPos.
    BUILD_PAGE_SINK sink(&f.File(), f.Path(), b.ulConnection, kWriteBlock);
    COMPACT_BUILD_SHAPE sh;
    sh.ulPageSize = b.ulPageSize;
    // JXK positions are page numbers and the other kinds use byte offsets. ulFirst and ulRoot must
    // already be in that unit.
    sh.bPageNumbers = b.bJxk;
    sh.ulKeyLength = b.kl;
    sh.ulRecordCount = gpstFileTable[b.ulTable].ulRecordCount;
    sh.ucPad = b.ucPad;
    sh.bUnique = b.q.bUnique;
    sh.bNoTrailing = b.q.bFor && !b.bJxk;
    // The same builder writes the plain 512-byte nodes of a non-compact IDX when this is set.
    sh.bPlain = b.ucKind == INDEX_TYPE_IDX;
    sh.bOccurrences = b.q.bContent;
    sh.ulFirstPos = ulFirst;
    sh.ulRootPos = ulRoot;
    COMPACT_BUILDER w(&sink, sh);
    CompactState st{&w, &b, b.bJxk && b.q.bUnique, false, std::vector<std::uint8_t>(b.kl), 0};
    b.sort.pulCollisions = &st.ulCollisions;
    const INTERNAL_ERROR em = SortMerge(&b.sort, &st, CompactTake, b.q.bContent);
    // The sort outlives the local state it points to, so the pointer is cleared before the merge
    // result is looked at and on the error path too.
    b.sort.pulCollisions = nullptr;
    if (em) return em;
    if (const INTERNAL_ERROR e = w.Finish()) return e;
    if (const INTERNAL_ERROR e = sink.Flush()) return e;
    b.ulNextPos = w.NextPos();
    return 0;
}

INTERNAL_ERROR WriteCompactIdx(Build &b, BuildFile &f)
{
    std::vector<std::uint8_t> h(CIDX_HEADER_SIZE, 0);
    // The root has a fixed place at 1024, behind the header, and the other pages start 512 bytes
    // later, so the header can name the root whatever the size of the tree.
    if (const INTERNAL_ERROR e = WriteCompactTree(b, f, 1536, 1024)) return e;
    CIDX_NEW_HEADER nh;
    nh.ulRoot = 1024;
    nh.ulKeyLength = b.kl;
    nh.ucOptions = CompactOptions(b, false);
    nh.ucDescending = b.q.bDescending ? 1 : 0;
    nh.pszKey = b.q.strKey.c_str();
    nh.pszFor = b.q.strFor.c_str();
    CidxFormatHeader(nh, h.data());
    // The options step is handed the header buffer, so it has to run before that buffer is
    // written.
    if (b.q.bContent) {
        CIDX_FILE_STORE store(&f.File(), CIDX_PAGE_SIZE, false, f.Path());
        if (const INTERNAL_ERROR e = FtsBuildWriteOptions(b.ulConnection, b.q.stFts, &store, false, h.data())) return e;
    }
    return WriteAt(b, f, h.data(), CIDX_HEADER_SIZE, 0);
}

// A non-compact IDX: root at 1024, pages from 1536, the 512-byte header last.
INTERNAL_ERROR WriteIdx(Build &b, BuildFile &f)
{
    if (const INTERNAL_ERROR e = WriteCompactTree(b, f, 1536, 1024)) return e;
    std::uint8_t ucOptions = 0;
    if (b.q.bUnique) ucOptions |= CIDX_OPT_UNIQUE;
    if (b.q.bFor) ucOptions |= CIDX_OPT_FOR;
    if (b.q.bCustom) ucOptions |= CIDX_OPT_CUSTOM;
    std::vector<std::uint8_t> h(IDX_NODE_SIZE, 0);
    IdxFormatHeader(1024, b.kl, ucOptions, b.q.strKey.c_str(), b.q.strFor.c_str(), h.data());
    // The end of file is never put before 1536, the first byte after the root node, even when no
    // page follows it.
    PutU32(h.data() + IDX_HOFS_EOF, std::max<std::uint32_t>(b.ulNextPos, 1536));
    return WriteAt(b, f, h.data(), IDX_NODE_SIZE, 0);
}

// A tag of a compound file (CDX, JXK): the file copied (or a fresh file
// header with an empty tag directory), an old tag of the name taken out of
// the directory, the new tag header and its reserved root added at the end,
// the tag's pages after them.
INTERNAL_ERROR WriteCompoundTag(Build &b, BuildFile &f)
{
    INDEX_ENTRY &x = *b.e;
    const std::uint32_t ps = b.ulPageSize;
    // A file that is not a whole number of pages is refused. Size 0 passes: that is a new file,
    // for which the copy loop does nothing.
    if (x.ullFileSize % ps != 0) return TblLogged(b.bJxk ? JXK_ERR_CORRUPT : CIDX_ERR_CORRUPT, b.ulConnection, x.szFileName);
    std::vector<std::uint8_t> copy(kWriteBlock);
    for (std::uint64_t at = 0; at < x.ullFileSize;) {
        const std::uint32_t n = std::uint32_t(std::min<std::uint64_t>(copy.size(), x.ullFileSize - at));
        if (const INTERNAL_ERROR e = IndexReadAt(x, b.ulConnection, copy.data(), n, at)) return e;
        if (const INTERNAL_ERROR e = WriteAt(b, f, copy.data(), n, at)) return e;
        at += n;
    }
    copy.clear();
    CIDX_FILE_STORE store(&f.File(), ps, b.bJxk, f.Path());
    const std::uint32_t ulNameLength = b.bJxk ? JXK_TAG_NAME_LENGTH : CDX_TAG_NAME_LENGTH;
    if (x.ullFileSize == 0) {
        // A new compound file: its header describes the tag directory, whose
        // empty root leaf follows the header.
        const std::uint32_t ulDirRoot = b.bJxk ? (ps < CIDX_HEADER_SIZE ? 2 : 1) : CIDX_HEADER_SIZE;
        // For JXK the root is a page number: page 2 when a page is smaller than the header, else
        // page 1. Its byte position is the number times the page size, so 4096 for page 1 of 4096
        // bytes. For CDX the two are the same offset.
        const std::uint64_t ullDirRoot = b.bJxk ? std::uint64_t(ulDirRoot) * ps : ulDirRoot;
        std::vector<std::uint8_t> h(std::size_t(ullDirRoot + ps), 0);
        CIDX_NEW_HEADER nh;
        nh.ulRoot = ulDirRoot;
        nh.ulFreeHead = b.bJxk ? CIDX_NO_PAGE : 0;
        nh.ulKeyLength = ulNameLength;
        nh.ucOptions = 0xE0;
        nh.bJxk = b.bJxk;
        nh.ulVersion = b.bJxk ? 2 : 0;
        nh.ulPageSize = ps;
        CidxFormatHeader(nh, h.data());
        if (const INTERNAL_ERROR e = WriteAt(b, f, h.data(), std::uint32_t(h.size()), 0)) return e;
        if (const INTERNAL_ERROR e = store.Refresh()) return e;
        CIDX_ORDER dir;
        dir.pStore = &store;
        dir.pszName = x.szFileName;
        dir.ulKeyLength = ulNameLength;
        dir.bJxk = b.bJxk;
        if (const INTERNAL_ERROR e = CidxWriteEmptyRoot(&dir, ulDirRoot)) return e;
    }
    // The copy went to the file directly and not through the store, so the store is refreshed
    // before its size and pages are used.
    if (const INTERNAL_ERROR e = store.Refresh()) return e;
    std::uint8_t fh[CIDX_HEADER_SIZE];
    if (const INTERNAL_ERROR e = CdxReadHeaderAt(&store, 0, fh)) return e;
    CIDX_HEADER_INFO fi;
    const INTERNAL_ERROR eh = b.bJxk ? CidxCheckJxkHeader(fh, store.Size(), &fi)
                                     : CidxCheckHeader(fh, store.Size(), x.ucLockScheme, &fi);
    if (eh) return Failed(b, x.szFileName, eh);
    CIDX_ORDER dir;
    CdxDirectoryOrder(&store, fi, b.bJxk, x.szFileName, &dir);
    std::string name = b.q.strName;
    // CDX tag names are stored in upper case and JXK names as given. The comparison with the old
    // names below is exact, so this has to come first.
    if (!b.bJxk)
        for (char &c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (name.empty() || name.size() > ulNameLength) return TblLogged(ERR_BAD_FILE_NAME, b.ulConnection, x.szFileName);
    std::vector<CDX_TAG> tags;
    if (const INTERNAL_ERROR e = CdxLoadTags(&dir, b.bJxk, &tags)) return e;
    std::size_t ulKept = tags.size();
    // The list was loaded beforehand, so deleting from the directory inside the loop does not
    // disturb the iteration.
    for (const CDX_TAG &t : tags) {
        std::string old;
        if (const INTERNAL_ERROR e = CdxGetTagName(&dir, t.ulHeaderPos, &old)) return e;
        while (!old.empty() && (old.back() == ' ' || old.back() == 0)) old.pop_back();
        if (old != name) continue;
        bool bDeleted = false;
        if (const INTERNAL_ERROR e = CdxDeleteTag(&dir, name.c_str(), t.ulHeaderPos, &bDeleted)) return e;
        if (bDeleted) --ulKept;
    }
    // Tested after the removal, so replacing a tag in a full file is allowed: the old one has
    // already left the count.
    if (ulKept >= CDX_MAX_TAGS) return TblLogged(CDX_ERR_TOO_MANY_TAGS, b.ulConnection, x.szFileName);
    std::vector<std::uint8_t> th(CIDX_HEADER_SIZE, 0);
    CIDX_NEW_HEADER nh;
    nh.ulKeyLength = b.kl;
    nh.ucOptions = CompactOptions(b, true);
    nh.ucDescending = b.q.bDescending ? 1 : 0;
    nh.ucPad = b.ucPad;
    nh.bJxk = b.bJxk;
    nh.pszKey = b.q.strKey.c_str();
    nh.pszFor = b.q.strFor.c_str();
    CidxFormatHeader(nh, th.data());
    // Both the header buffer and the store may change here, so this comes before the header is
    // added to the file and before the first page position is taken.
    if (b.q.bContent) if (const INTERNAL_ERROR e = FtsBuildWriteOptions(b.ulConnection, b.q.stFts, &store, b.bJxk, th.data())) return e;
    std::uint32_t ulHeaderPos = 0, ulRoot = 0;
    if (const INTERNAL_ERROR e = CdxAddTag(&dir, name.c_str(), th.data(), &ulHeaderPos, &ulRoot)) return e;
    // Kept for Replace, which finds the built tag by this position after the reload.
    b.ulTagHeaderPos = ulHeaderPos;
    if (const INTERNAL_ERROR e = CdxWriteOrderHeader(&dir, 0, false, 0)) return e;
    // Read only now, because adding the tag has made the file longer. The result is a page number
    // for JXK and a byte offset for CDX.
    const std::uint32_t ulFirst = std::uint32_t(b.bJxk ? store.Size() / ps : store.Size());
    return WriteCompactTree(b, f, ulFirst, ulRoot);
}

// After the reload of a compound file opened by this connection alone, the
// tag built takes the slot the request named, the other tags the slots they
// had before (the file is a copy: their headers stayed where they were); a
// tag whose slot is taken goes to the first free one.
void ArrangeTagSlots(INDEX_ENTRY &x, const std::vector<std::pair<std::uint32_t, std::size_t>> &before,
                     std::uint32_t ulBuiltPos, std::size_t ulBuiltSlot)
{
    // A file opened shared keeps the tags as they were loaded, and so does a request for a slot
    // beyond the tag table.
    if (x.sOpenShared || ulBuiltSlot >= x.astTags.size()) return;
    std::vector<INDEX_TAG> loaded = std::move(x.astTags);
    x.astTags.assign(loaded.size(), INDEX_TAG{});
    std::vector<bool> placed(loaded.size(), false), taken(loaded.size(), false);
    // For each new slot the loaded slot its tag came from, -1 for an empty one.
    std::vector<int> aiFrom(loaded.size(), -1);
    auto put = [&](std::size_t from, std::size_t to) {
        x.astTags[to] = loaded[from];
        aiFrom[to] = int(from);
        placed[from] = taken[to] = true;
    };
    // The built tag goes first, so no other tag can claim its slot. With A in slot 0 and B in slot
    // 1, building C into slot 0 puts C in 0, keeps B in 1 and moves A to 2.
    for (std::size_t i = 0; i < loaded.size(); ++i)
        if (loaded[i].ulHeaderPos && loaded[i].ulHeaderPos == ulBuiltPos) put(i, ulBuiltSlot);
    for (std::size_t i = 0; i < loaded.size(); ++i) {
        if (placed[i] || !loaded[i].ulHeaderPos) continue;
        for (const auto &[pos, slot] : before)
            if (pos == loaded[i].ulHeaderPos && slot < taken.size() && !taken[slot]) {
                put(i, slot);
                break;
            }
    }
    // The search for a free slot cannot run past the end: there are as many slots as loaded
    // entries, and each placed tag takes one.
    std::size_t free = 0;
    for (std::size_t i = 0; i < loaded.size(); ++i) {
        if (placed[i] || !loaded[i].ulHeaderPos) continue;
        while (taken[free]) ++free;
        put(i, free);
    }
    // The kind keeps state per tag slot (tree, pad character, key text): it moves with its tag.
    if (x.ucIndexType == INDEX_TYPE_CDX || x.ucIndexType == INDEX_TYPE_JXK) CdxKindArrangeTags(x, aiFrom);
}

// The new file takes the index file's name; the entry is opened on it again.
INTERNAL_ERROR Replace(Build &b, BuildFile &f)
{
    INDEX_ENTRY &x = *b.e;
    std::vector<std::pair<std::uint32_t, std::size_t>> before;
    // Noted before the reload, which fills the tag table anew; afterwards the old slots could not
    // be told.
    for (std::size_t i = 0; i < x.astTags.size(); ++i)
        if (x.astTags[i].ulHeaderPos) before.push_back({x.astTags[i].ulHeaderPos, i});
    // The data must be on disk before the file takes the index's name, or a crash could leave that
    // name on incomplete contents.
    if (!plat::FlushFileBuffers(f.File())) {
        LOG_ERROR(plat::GetLastError(), b.ulConnection, f.Path().c_str());
        return TblLogged(ERR_WRITE_ERROR, b.ulConnection, x.szFileName);
    }
    plat::CloseHandle(f.File());
    const std::uint32_t ulAccess = plat::kGenericRead | plat::kGenericWrite;
    const std::uint32_t ulShare = x.sOpenShared ? (plat::kFileShareRead | plat::kFileShareWrite) : 0u;
    // Held until the function returns, because the entry's handle, pages and tags are replaced
    // step by step and do not fit together in between.
    plat::CsGuard g(gcsOpenFiles);
    plat::CloseHandle(x.hFile);
    const bool bMoved = plat::MoveFile(f.Path(), x.szFileName, true);
    // Saved at once, since opening the file below can overwrite the last error.
    const std::uint32_t ulMoveError = bMoved ? 0 : plat::GetLastError();
    if (bMoved) f.Keep();
    // Opened again even when the move failed: the entry then has a working handle on the old file,
    // and the failure is reported below.
    if (!plat::CreateFile(x.szFileName, ulAccess, ulShare, plat::kOpenExisting, plat::kFileAttributeNormal, x.hFile)) {
        LOG_ERROR(plat::GetLastError(), b.ulConnection, x.szFileName);
        return TblLogged(ERR_INDEX_OPEN_FAILED, b.ulConnection, x.szFileName);
    }
    IndexFileIdentity(x);
    // Pages kept from the old file do not match the new one, so they go before anything is read
    // through the new handle.
    IndexDropSharedPages(x);
    if (!bMoved) {
        LOG_ERROR(ulMoveError, b.ulConnection, x.szFileName);
        return TblLogged(ERR_WRITE_ERROR, b.ulConnection, x.szFileName);
    }
    // Makes the rename itself lasting; flushing the file covered only its contents.
    plat::SyncDirectoryOf(x.szFileName);
    if (const INTERNAL_ERROR e = IndexRefreshFileSize(x, b.ulConnection)) return e;
    const INDEX_KIND_OPS *ops = IndexKindOps(x.ucIndexType);
    if (!ops || !ops->pfnLoad) return TblLogged(INDEX_BAD_TYPE, b.ulConnection, x.szFileName);
    // The kind's state for the old tree is released before pfnLoad sets it up again.
    if (ops->pfnFreeOrderData) ops->pfnFreeOrderData(x);
    if (const INTERNAL_ERROR e = ops->pfnLoad(x, b.ulConnection)) return e;
    if (b.q.sTag >= 0) ArrangeTagSlots(x, before, b.ulTagHeaderPos, std::size_t(b.q.sTag));
    // A structural CDX that now has tags marks its table.
    if (x.ucIndexType == INDEX_TYPE_CDX)
        if (const INTERNAL_ERROR e = CdxUpdateStructuralFlag(b.ulConnection, x)) return e;
    // Keys of numbers and dates compare as bytes.
    if (b.bBinary) {
        // Set only after the reload and the slot arrangement, as both replace the tag entries. The
        // built tag is found by its header position, not by its slot, because a shared file may
        // hold it elsewhere.
        if (b.q.sTag >= 0) {
            for (INDEX_TAG &t : x.astTags)
                if (t.ulHeaderPos && t.ulHeaderPos == b.ulTagHeaderPos) t.ucBinaryKey = 1;
        } else {
            x.ucBinaryKey = 1;
        }
    }
    WORK_AREA &w = gpstWorkAreaTable[b.ulWorkArea];
    // The saved descent and cached pages describe the old tree, so the next move has to start from
    // the new root.
    w.stDescent.usDepth = INDEX_DEPTH_NONE;
    IndexDropCache(&w.stPageCache);
    return 0;
}

// A unique JXK tag on a JXB table: its record updates check keys under the
// table's unique-update section, made here as opening such a file makes it.
// A failure is logged; the order stands built.
INTERNAL_ERROR Run(Build &b)
{
    BuildRequest &q = b.q;
    if (const INTERNAL_ERROR e = TblGetWorkArea(b.ulConnection, q.usHandle, &b.ulWorkArea)) return e;
    if (const INTERNAL_ERROR e = TblGetTable(b.ulConnection, q.usHandle, &b.ulTable)) return e;
    if (const INTERNAL_ERROR e = IndexFromWorkAreaSlot(b.ulConnection, q.usHandle, q.sSlot, &b.ulEntry)) return e;
    if (q.sScopeSlot >= 0)
        if (const INTERNAL_ERROR e = IndexFromWorkAreaSlot(b.ulConnection, q.usHandle, q.sScopeSlot, &b.ulScopeEntry))
            return e;
    // Points into the global index table, so changes made through it are changes to the open index
    // itself.
    b.e = &gpstIndexTable[b.ulEntry];
    INDEX_ENTRY &x = *b.e;
    const bool bCompound = x.ucIndexType == INDEX_TYPE_CDX || x.ucIndexType == INDEX_TYPE_JXK;
    if (q.sTag >= 0 && !bCompound) return TblLogged(BUILD_ERR_NOT_COMPOUND, b.ulConnection, x.szFileName);
    b.ucKind = q.ucKind;
    // The requested kind must fit the file that is open in the slot. The NTX build kind is served
    // by an open NTX file, and the compound kinds also need a tag slot.
    const bool bServed = (IsNtxKind(q.ucKind) && x.ucIndexType == INDEX_TYPE_NTX) ||
                         (q.ucKind == INDEX_TYPE_CDX && x.ucIndexType == INDEX_TYPE_CDX && q.sTag >= 0) ||
                         (q.ucKind == INDEX_TYPE_CIDX && x.ucIndexType == INDEX_TYPE_CIDX) ||
                         (q.ucKind == INDEX_TYPE_IDX && x.ucIndexType == INDEX_TYPE_IDX) ||
                         (q.ucKind == INDEX_TYPE_JXK && x.ucIndexType == INDEX_TYPE_JXK && q.sTag >= 0);
    if (!bServed) return TblLogged(INDEX_BAD_TYPE, b.ulConnection, x.szFileName);
    if (x.ucReadOnly) return TblLogged(ERR_WRITE_ERROR, b.ulConnection, x.szFileName);
    if (const INTERNAL_ERROR e = Compile(b)) {
        LOG_ERROR(e, b.ulConnection, x.szFileName);
        return e;
    }
    b.bJxk = b.ucKind == INDEX_TYPE_JXK;
    b.ucExpKind = IsNtxKind(b.ucKind) ? EXP_KEY_NTX : (b.bJxk ? EXP_KEY_JXK : EXP_KEY_CDX);
    if (const INTERNAL_ERROR e = IndexRefreshFileSize(x, b.ulConnection)) return e;
    // An existing JXK file keeps its page size if that is within the limits; a new file gets the
    // smallest one.
    if (b.bJxk)
        b.ulPageSize = x.ulPageSize >= JXK_MIN_PAGE && x.ulPageSize <= JXK_MAX_PAGE && x.ullFileSize ? x.ulPageSize
                                                                                                     : JXK_MIN_PAGE;
    // The type is read from the compiled key. A content order has no compiled key and is treated
    // as character.
    const std::uint16_t usType = b.key.p ? GetU16(ExpCodeBytes(b.key.p)) : EXP_T_CHAR;
    const bool bNumeric = ExpIsNumberKeyType(usType);
    // The key type decides from the compiled expression, so that an empty
    // table gets the same flag as a full one.
    // JXK keys are collation weights: always bytes.
    b.bBinary = !IsNtxKind(b.ucKind) && (bNumeric || b.bJxk);
    b.ucPad = IsNtxKind(b.ucKind) ? ' ' : (bNumeric ? 0 : ' ');
    // JXK keys hold collation weights, so the blank used for padding is mapped in the same way.
    // Request code 79 brings its own pad byte, which replaces the result.
    if (b.bJxk && !bNumeric) ConvMapChars(&b.ucPad, 1);
    if (b.bJxk && q.ucCode == 79) b.ucPad = q.ucPad;
    b.kl = q.usKeyLength;
    // Numeric keys outside NTX are always 8 bytes long, whatever length the request asks for.
    if (!IsNtxKind(b.ucKind) && bNumeric && b.kl != 8) b.kl = 8;
    // The JXK limit depends on the page size: 512-byte pages allow (512 - 12) / 2 - 8 = 242 bytes.
    // A longer request is cut to the limit instead of being refused.
    const std::uint32_t ulMax = IsNtxKind(b.ucKind) ? 256 : b.bJxk ? (b.ulPageSize - 12) / 2 - 8 : CIDX_MAX_CDX_KEY;
    if (b.kl > ulMax) b.kl = ulMax;
    if (b.kl == 0) return TblLogged(ERR_BAD_FLAGS, b.ulConnection, x.szFileName);
    if (q.bContent) if (const INTERNAL_ERROR e = FtsBuildBegin(b.ulConnection, b.ulWorkArea, b.ucKind, q.strKey, b.kl, &b.ucPad, &q.stFts)) return e;
    b.bPartial = q.bWhile || q.ulNext || q.ulRecord || q.bRest;

    OPEN_TABLE &t = gpstFileTable[b.ulTable];
    (void)MoveRefreshRecordCount(b.ulTable, nullptr);
    const std::uint32_t ulKb = gulBuildSortKbOverride ? gulBuildSortKbOverride
                                                      : std::max<std::uint32_t>(1, gstConfigParams.usSortBuffer);
    b.sort.ulConnection = b.ulConnection;
    b.sort.ucAnsi = gpstWorkAreaTable[b.ulWorkArea].ucAnsi;
    // The record count, refreshed just above, gives the sort its expected size. An item is the key
    // plus 4 bytes of record number, compared in two parts.
    if (const INTERNAL_ERROR e = SortInit(&b.sort, t.ulRecordCount, b.kl + 4, 2, ulKb, q.bContent)) return e;
    if (const INTERNAL_ERROR e = BuildFile::Name(b.ulConnection, x.szFileName, &b.sort.strFileName)) return e;
    // Only NTX keys are sorted in descending order. The other kinds are written ascending, with
    // the direction kept in their header.
    SortSetKeyPart(&b.sort, 0, 0, std::uint16_t(b.kl),
                   std::uint16_t((IsNtxKind(b.ucKind) && q.bDescending ? SORT_PART_DESCENDING : 0) |
                                 (b.bBinary ? SORT_PART_BYTES : 0)));
    // The second part puts equal keys in record order, in a descending order too; the unique
    // filters rely on it to keep the first record.
    SortSetKeyPart(&b.sort, 1, std::uint16_t(b.kl), 4, SORT_PART_U32);
    Progress progress(b.ulConnection);
    if (const INTERNAL_ERROR e = Scan(b, progress)) return e;
    if (const INTERNAL_ERROR e = SortFinishInput(&b.sort)) return e;
    // From here on an early return deletes the new file through this object's destructor, unless
    // Replace has moved it into place.
    BuildFile f;
    if (const INTERNAL_ERROR e = f.Create(b.ulConnection, x.szFileName)) return e;
    INTERNAL_ERROR e = 0;
    if (IsNtxKind(b.ucKind)) e = WriteNtx(b, f);
    else if (b.ucKind == INDEX_TYPE_CIDX) e = WriteCompactIdx(b, f);
    else if (b.ucKind == INDEX_TYPE_IDX) e = WriteIdx(b, f);
    else e = WriteCompoundTag(b, f);
    // Released whether or not the writer failed, and before Replace, which needs nothing from it.
    SortFree(&b.sort);
    if (e) return e;
    if (const INTERNAL_ERROR er = Replace(b, f)) return er;
    if (b.bJxk && q.bUnique) MoveUniqueSection(b.ulConnection, gpstFileTable[b.ulTable]);
    return 0;
}

} // namespace

void RddBuildIndex(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    Build b;
    b.ulConnection = ulConnection;
    // A request that fails to decode is not run; its error takes the same way back as one from
    // Run.
    INTERNAL_ERROR e = Decode(ulConnection, pstHeader->aucBytes, &b.q);
    if (!e) e = Run(b);
    PutU32(pstHeader->aucBytes + RPH_STATUS, e);
    if (USER_ENTRY *u = TblUser(ulConnection)) {
        // The reply is the 4-byte status alone, without data, on success and on failure.
        u->usReplyHeaderLength = 4;
        u->ulDataLength = 0;
    }
}
