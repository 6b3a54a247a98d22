// Management request builders.
#include "client/vuk_mgmt_requests.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "client/client_errors.h"
#include "client/error_codes.h"
#include "client/vuk_connection.h"
#include "client/vuk_requests.h"
#include "client/vuk_string.h"
#include "platform/byteorder.h"
#include "runtime/alloc.h"
#include "runtime/util.h"

namespace {

// Builds the management requests, command 66 with a sub-code in header byte 3, in two layers. The
// VukMg functions clear the last error, check the arguments by parameter number and normalise file
// names; the vqMg functions below them fill the header, send it through VukSendHeader and read the
// reply words back into the caller's variables. Single requests use an 8-byte header, while lists
// use an 18-byte one and are fetched page by page into one array. Sizes and counts are passed by
// pointer, going in as capacity and coming back as the server's answer, so a repeated call has to
// set them again.
constexpr std::uint8_t kMgmt = 66;
// The list header ends with three continuation words at 12, 14 and 16, hence 18 bytes; the list
// reply carries the same three at 10, 12 and 14, hence 16.
constexpr std::uint16_t kSingleHeader = 8, kListHeader = 18;
constexpr std::uint16_t kSingleReply = 8, kListReply = 16;

// What the two words mean depends on the sub-code: a buffer size for the fixed blocks, two sizes
// for sub-code 3, and zeros where the request takes no argument.
VUK_HEADER Single(std::uint8_t ucSub, std::uint16_t usFirst = 0, std::uint16_t usSecond = 0)
{
    VUK_HEADER h(kMgmt, 0, kSingleHeader);
    h.U8(3, ucSub);
    h.U16(4, usFirst);
    h.U16(6, usSecond);
    return h;
}

// Sub-codes 1, 4 and 5: one block cut to the caller's size.
std::uint32_t FixedBlock(CCONNECTION *c, const char *pszName, std::uint8_t ucSub, std::uint8_t *pucBuffer,
                         std::uint16_t *pusSize)
{
    std::uint8_t r[kSingleReply] = {};
    // The size goes out twice, in the header for the server and as the room VukSendHeader may
    // fill. On an error *pusSize keeps the caller's value; on success it becomes the length from
    // the reply.
    if (std::uint32_t e = VukSendHeader(c, pszName, Single(ucSub, *pusSize), r, kSingleReply, nullptr, 0, pucBuffer,
                                        *pusSize))
        return e;
    *pusSize = plat::GetU16(r + 4);
    return 0;
}

// For sub-codes that return nothing but a status: the reply is received into a local block and
// dropped, and the caller gets the error code alone.
std::uint32_t NoData(CCONNECTION *c, const char *pszName, std::uint8_t ucSub)
{
    std::uint8_t r[kSingleReply] = {};
    return VukSendHeader(c, pszName, Single(ucSub), r, kSingleReply);
}

// Names of a list request, each with its NUL.
std::string Names(const char *a, const char *b = nullptr)
{
    std::string s;
    // A null name adds nothing, not even a NUL, so the request's mode word has to tell the server
    // which names follow. "T" and "U" give four bytes, T NUL U NUL; a null first name gives just U
    // NUL.
    for (const char *p : {a, b})
        if (p) {
            s += p;
            s += '\0';
        }
    return s;
}

// One paged list: first and next sub-codes, the selection mode, the
// caller's argument and the request data of every page.
struct PAGED_LIST {
    const char *pszName;
    std::uint8_t ucFirst, ucNext;
    std::uint16_t usMode;
    // Sent in header word 10 of each page; the user list has no such argument and passes 0.
    std::uint16_t usArgument;
    bool bModeFromReply; // the user list continues with the server's selection value
    std::string strData;
};

// Fills the caller's array by repeating the request until the server's continuation words are all
// zero or the room asked for is used up. *pusCount is cleared before the first check, so after any
// failure the caller sees no records, even if earlier pages already wrote some into the array;
// *pusRecordSize changes on success only.
std::uint32_t Paged(CCONNECTION *c, const PAGED_LIST &l, std::uint8_t *pucArray, std::uint16_t *pusCount,
                    std::uint16_t *pusRecordSize)
{
    const std::uint32_t ulSize = *pusRecordSize;
    const std::uint32_t ulCount = *pusCount;
    *pusCount = 0;
    if (ulSize == 0 || ulCount == 0) return JexSetLastError(ERR_API_BUFFER_TOO_SMALL, l.pszName);
    // Both factors come from 16-bit values, so the product is at most 65535 * 65535 = 4294836225
    // and still fits 32 bits.
    std::uint32_t ulRemaining = ulCount * ulSize;
    // A record larger than a page still goes one a page.
    const std::uint32_t ulPageEntries =
        ulRemaining > VUK_MG_PAGE_BYTES ? std::max<std::uint32_t>(1, VUK_MG_PAGE_BYTES / ulSize) : ulCount;
    std::uint16_t usMode = l.usMode, ausWords[3] = {0, 0, 0};
    std::uint32_t ulReturned = 0;
    std::uint16_t usServerSize = 0;
    // Example: if 10 records fill a page and the caller has room for 25, the pages ask for 10, 10
    // and 5. The first uses ucFirst, the later ones ucNext.
    for (bool bFirst = true; ulRemaining != 0; bFirst = false) {
        // Both operands are multiples of ulSize, so the division that gives the record count for
        // the header leaves no remainder.
        const std::uint32_t ulAsk = std::min(ulRemaining, ulPageEntries * ulSize);
        VUK_HEADER h(kMgmt, 0, kListHeader);
        h.U8(3, bFirst ? l.ucFirst : l.ucNext);
        h.U16(4, usMode);
        h.U16(6, std::uint16_t(ulAsk / ulSize));
        h.U16(8, std::uint16_t(ulSize));
        h.U16(10, l.usArgument);
        // Zeros on the first page; after that the three words of the previous reply, sent back
        // unchanged to mark where the server goes on.
        for (int i = 0; i < 3; ++i) h.U16(12 + 2 * i, ausWords[i]);
        std::uint8_t r[kListReply] = {};
        std::uint32_t ulGot = 0;
        if (std::uint32_t e = VukSendHeader(c, l.pszName, h, r, kListReply,
                                            reinterpret_cast<const std::uint8_t *>(l.strData.data()),
                                            std::uint32_t(l.strData.size()), pucArray + ulReturned * ulSize, ulAsk,
                                            &ulGot))
            return e;
        // Never count more records than this page asked for and received:
        // the next page is placed behind them.
        const std::uint32_t ulEntries =
            std::min<std::uint32_t>({plat::GetU16(r + 6), ulAsk / ulSize, ulGot / ulSize});
        ulReturned += ulEntries;
        // Reduced by what was asked for, not by what arrived. The records stored plus the
        // remaining room therefore stay within the array after a short page, and the loop ends
        // even if the server keeps sending empty pages with continuation words set.
        ulRemaining -= ulAsk;
        // Page offsets in the array are counted in the caller's record size; this is the server's
        // own size, handed back at the end, and the two can differ.
        usServerSize = plat::GetU16(r + 8);
        // The other lists repeat the mode they started with on every page.
        if (l.bModeFromReply) usMode = plat::GetU16(r + 4);
        for (int i = 0; i < 3; ++i) ausWords[i] = plat::GetU16(r + 10 + 2 * i);
        if ((ausWords[0] | ausWords[1] | ausWords[2]) == 0) break;
    }
    *pusCount = std::uint16_t(ulReturned);
    *pusRecordSize = usServerSize;
    return 0;
}

} // namespace

std::uint32_t vqMgGetCommStats(CCONNECTION *c, std::uint8_t *pucBuffer, std::uint16_t *pusSize)
{
    return FixedBlock(c, "vqMgGetCommStats", 1, pucBuffer, pusSize);
}

std::uint32_t vqMgGetInstallInfo(CCONNECTION *c, std::uint8_t *pucBuffer, std::uint16_t *pusSize)
{
    return FixedBlock(c, "vqMgGetInstallInfo", 4, pucBuffer, pusSize);
}

std::uint32_t vqMgGetActivityInfo(CCONNECTION *c, std::uint8_t *pucBuffer, std::uint16_t *pusSize)
{
    return FixedBlock(c, "vqMgGetActivityInfo", 5, pucBuffer, pusSize);
}

std::uint32_t vqMgResetCommStats(CCONNECTION *c) { return NoData(c, "vqMgResetCommStats", 2); }

std::uint32_t vqMgDumpInternalTables(CCONNECTION *c) { return NoData(c, "vqMgDumpInternalTables", 6); }

// Fetches two blocks with one request. The server's data arrives in a single temporary block, the
// configuration part first and the memory part at offset ulConfig, and is then split into the two
// caller buffers. With sizes 100 and 50 the block has 150 bytes and the memory part starts at byte
// 100. If the request fails, both buffers and both sizes stay as they were.
std::uint32_t vqMgGetConfigInfo(CCONNECTION *c, std::uint8_t *pucConfig, std::uint16_t *pusConfigSize,
                                std::uint8_t *pucMemory, std::uint16_t *pusMemorySize)
{
    const std::uint32_t ulConfig = *pusConfigSize, ulMemory = *pusMemorySize;
    const std::uint32_t ulBlock = ulConfig + ulMemory;
    // At least one byte is requested, so a null result means that memory ran out and not that both
    // sizes were zero.
    auto *pucBlock = static_cast<std::uint8_t *>(MEM_ALLOC(ulBlock ? ulBlock : 1));
    if (!pucBlock) return JexSetInternalError(ERR_API_NO_MEMORY, __FILE__, __LINE__);
    std::memset(pucBlock, 0, ulBlock);
    std::uint8_t r[kSingleReply] = {};
    const std::uint32_t e = VukSendHeader(c, "vqMgGetConfigInfo", Single(3, std::uint16_t(ulConfig), std::uint16_t(ulMemory)),
                                          r, kSingleReply, nullptr, 0, pucBlock, ulBlock);
    if (e == 0) {
        const std::uint16_t usConfigGot = plat::GetU16(r + 4), usMemoryGot = plat::GetU16(r + 6);
        std::memset(pucConfig, 0, ulConfig);
        std::memset(pucMemory, 0, ulMemory);
        // The copy is cut to the caller's buffer, but the size handed back is the server's uncut
        // figure. A caller must not take it as the number of valid bytes when it exceeds the size
        // passed in.
        std::memcpy(pucConfig, pucBlock, std::min<std::uint32_t>(usConfigGot, ulConfig));
        std::memcpy(pucMemory, pucBlock + ulConfig, std::min<std::uint32_t>(usMemoryGot, ulMemory));
        *pusConfigSize = usConfigGot;
        *pusMemorySize = usMemoryGot;
    }
    // Reached on success and failure alike, as the error is returned only after the block is
    // released.
    MemFree(pucBlock);
    return e;
}

std::uint32_t vqMgGetUserNames(CCONNECTION *c, const char *pszFile, std::uint8_t *pucArray, std::uint16_t *pusCount,
                               std::uint16_t *pusRecordSize)
{
    // Mode 1 limits the list to the users of one file, mode 2 sends no name. This is the one list
    // that takes its later modes from the reply.
    const PAGED_LIST l{"vqMgGetUserNames", 7, 8, std::uint16_t(pszFile ? 1 : 2), 0, true, Names(pszFile)};
    return Paged(c, l, pucArray, pusCount, pusRecordSize);
}

std::uint32_t vqMgGetOpenTables(CCONNECTION *c, const char *pszUser, std::uint16_t usOption, std::uint8_t *pucArray,
                                std::uint16_t *pusCount, std::uint16_t *pusRecordSize)
{
    const PAGED_LIST l{"vqMgGetOpenTables", 9, 10, std::uint16_t(pszUser ? 1 : 2), usOption, false, Names(pszUser)};
    return Paged(c, l, pucArray, pusCount, pusRecordSize);
}

std::uint32_t vqMgGetOpenIndexes(CCONNECTION *c, const char *pszTable, const char *pszUser, std::uint16_t usOption,
                                 std::uint8_t *pucArray, std::uint16_t *pusCount, std::uint16_t *pusRecordSize)
{
    // The mode tells the server how to read the name data: 1 table then user, 2 user alone, 3
    // table alone, 4 no names. Without it a single name could be either.
    const std::uint16_t usMode = pszTable && pszUser ? 1 : pszUser ? 2 : pszTable ? 3 : 4;
    const PAGED_LIST l{"vqMgGetOpenIndexes", 11, 12, usMode, usOption, false, Names(pszTable, pszUser)};
    return Paged(c, l, pucArray, pusCount, pusRecordSize);
}

std::uint32_t vqMgGetLocks(CCONNECTION *c, const char *pszTable, const char *pszUser, std::uint16_t usOption,
                           std::uint8_t *pucArray, std::uint16_t *pusCount, std::uint16_t *pusRecordSize)
{
    // The mode depends on the user alone, because the checked entry point insists on a table; the
    // table name is therefore always first in the data.
    const PAGED_LIST l{"vqMgGetLocks", 13, 14, std::uint16_t(pszUser ? 1 : 2), usOption, false,
                       Names(pszTable, pszUser)};
    return Paged(c, l, pucArray, pusCount, pusRecordSize);
}

// Uses the long list header although no list comes back, since the connection number belongs in
// word 10. Mode 1 says a user name follows, mode 2 that there is none; the connection number is
// sent in both cases.
std::uint32_t vqMgKillUser(CCONNECTION *c, const char *pszUser, std::uint16_t usConnection)
{
    VUK_HEADER h(kMgmt, 0, kListHeader);
    h.U8(3, 17);
    h.U16(4, pszUser ? 1 : 2);
    h.U16(10, usConnection);
    const std::string strData = Names(pszUser);
    std::uint8_t r[kListReply] = {};
    return VukSendHeader(c, "vqMgKillUser", h, r, kListReply, reinterpret_cast<const std::uint8_t *>(strData.data()),
                         std::uint32_t(strData.size()));
}

std::uint32_t vqMgGetServerType(CCONNECTION *c, std::uint16_t *pusType)
{
    // The answer is kept in the connection, so the server is asked once and later calls send
    // nothing. Zero stands for not yet known: a failed request leaves it so, and a reply of zero
    // is asked for again next time.
    if (c->usServerKind == 0) {
        std::uint8_t r[kSingleReply] = {};
        if (std::uint32_t e = VukSendHeader(c, "vqMgGetServerType", Single(18), r, kSingleReply)) return e;
        c->usServerKind = plat::GetU16(r + 4);
    }
    *pusType = c->usServerKind;
    return 0;
}

// A list with the same header and reply positions as the paged ones, but fetched with a single
// request: no continuation words are sent or read, so whatever does not fit the array is not
// fetched. The count handed back is limited to the one passed in.
std::uint32_t vqMgGetWorkerThreadActivity(CCONNECTION *c, std::uint8_t *pucArray, std::uint16_t *pusCount,
                                          std::uint16_t *pusRecordSize)
{
    VUK_HEADER h(kMgmt, 0, kListHeader);
    h.U8(3, 19);
    h.U16(6, *pusCount);
    h.U16(8, *pusRecordSize);
    std::uint8_t r[kListReply] = {};
    if (std::uint32_t e = VukSendHeader(c, "vqMgGetWorkerThreadActivity", h, r, kListReply, nullptr, 0, pucArray,
                                        std::uint32_t(*pusCount) * *pusRecordSize))
        return e;
    *pusCount = std::min(plat::GetU16(r + 6), *pusCount);
    *pusRecordSize = plat::GetU16(r + 8);
    return 0;
}

std::uint32_t vqMgGetLockOwner(CCONNECTION *c, const char *pszTable, std::uint32_t ulRecord, std::uint8_t *pucBuffer,
                               std::uint16_t *pusSize, std::uint16_t *pusLockType)
{
    // The request data is the record number in four bytes, followed by the table name and its NUL;
    // a two-letter name makes 4 + 2 + 1 = 7 bytes.
    std::string strData(4, '\0');
    plat::PutU32(reinterpret_cast<std::uint8_t *>(strData.data()), ulRecord);
    strData += Names(pszTable);
    std::uint8_t r[kSingleReply] = {};
    if (std::uint32_t e = VukSendHeader(c, "vqMgGetLockOwner", Single(20, *pusSize), r, kSingleReply,
                                        reinterpret_cast<const std::uint8_t *>(strData.data()),
                                        std::uint32_t(strData.size()), pucBuffer, *pusSize))
        return e;
    *pusSize = plat::GetU16(r + 4);
    *pusLockType = plat::GetU16(r + 6);
    return 0;
}

// ---- helpers ------------------------------------------------------------------------------

namespace {

constexpr std::uint32_t kFileNameMax = 259, kUserNameMax = 49;

// iParam is the argument's position in the public function, counted from 1 with the connection
// first. Adding or moving a parameter there means changing the numbers its checks pass.
std::uint32_t Param(std::uint32_t ulCode, int iParam)
{
    const std::string s = "Parameter " + std::to_string(iParam);
    return JexSetLastError(ulCode, s.c_str());
}

// The connection, or 5024 "Parameter 1"; the last error cleared first.
std::uint32_t Begin(CCONNECTION *c)
{
    JexClearLastError();
    return c ? 0 : Param(ERR_API_NOT_CONNECTION, 1);
}

// A buffer and its size: the size pointer, the buffer, then a zero size.
std::uint32_t SizedBuffer(const void *pBuffer, int iBuffer, const std::uint16_t *pusSize, int iSize)
{
    // The size pointer is tested first because the last check reads through it.
    if (!pusSize) return Param(ERR_API_BAD_POINTER, iSize);
    if (!pBuffer) return Param(ERR_API_BAD_POINTER, iBuffer);
    if (*pusSize == 0) return Param(ERR_API_BUFFER_TOO_SMALL, iSize);
    return 0;
}

// A list's array, count and record size; sizes before counts.
std::uint32_t ListArgs(const void *pArray, const std::uint16_t *pusCount, const std::uint16_t *pusSize, int iArray)
{
    // Relies on array, count and record size being neighbours in the parameter list. With iArray
    // 4, as for the open tables, a null count is reported as parameter 5 and a zero record size as
    // 6.
    if (!pArray) return Param(ERR_API_BAD_POINTER, iArray);
    if (!pusCount) return Param(ERR_API_BAD_POINTER, iArray + 1);
    if (!pusSize) return Param(ERR_API_BAD_POINTER, iArray + 2);
    if (*pusSize == 0) return Param(ERR_API_BUFFER_TOO_SMALL, iArray + 2);
    if (*pusCount == 0) return Param(ERR_API_BUFFER_TOO_SMALL, iArray + 1);
    return 0;
}

// A user name of 1 to 49 characters (none allowed when given as null).
std::uint32_t UserName(const char *pszUser, int iParam)
{
    if (!pszUser) return 0;
    // Looks at no more than 50 characters, so an overlong or unterminated name gives 50 and is
    // refused without reading further. An empty name is refused too; only null means no user.
    const std::size_t n = strnlen(pszUser, kUserNameMax + 1);
    return n == 0 || n > kUserNameMax ? Param(ERR_API_BAD_USER_NAME, iParam) : 0;
}

// A file name of 1 to 259 characters, normalised as a server path into
// acOut (261 bytes); the normaliser's own refusal leaves the name as given.
std::uint32_t FileName(const char *pszFile, int iParam, char *acOut)
{
    // The name must not be null here; the callers test that first, as some of them allow a missing
    // name and others do not.
    const std::size_t n = strnlen(pszFile, kFileNameMax + 1);
    if (n == 0 || n > kFileNameMax) return Param(ERR_API_BAD_PATH, iParam);
    std::memcpy(acOut, pszFile, n + 1);
    // The normaliser works in place and may have changed the buffer before refusing, so the
    // original is copied in again.
    if (PathNormalizeServerPath(4, acOut) != 0) std::memcpy(acOut, pszFile, n + 1);
    return 0;
}

} // namespace

std::uint32_t VukMgGetCommStats(CCONNECTION *c, std::uint8_t *pucBuffer, std::uint16_t *pusSize)
{
    if (std::uint32_t e = Begin(c)) return e;
    if (std::uint32_t e = SizedBuffer(pucBuffer, 2, pusSize, 3)) return e;
    return vqMgGetCommStats(c, pucBuffer, pusSize);
}

std::uint32_t VukMgGetActivityInfo(CCONNECTION *c, std::uint8_t *pucBuffer, std::uint16_t *pusSize)
{
    if (std::uint32_t e = Begin(c)) return e;
    if (std::uint32_t e = SizedBuffer(pucBuffer, 2, pusSize, 3)) return e;
    return vqMgGetActivityInfo(c, pucBuffer, pusSize);
}

std::uint32_t VukMgGetInstallInfo(CCONNECTION *c, std::uint8_t *pucBuffer, std::uint16_t *pusSize)
{
    if (std::uint32_t e = Begin(c)) return e;
    if (std::uint32_t e = SizedBuffer(pucBuffer, 2, pusSize, 3)) return e;
    return vqMgGetInstallInfo(c, pucBuffer, pusSize);
}

std::uint32_t VukMgGetConfigInfo(CCONNECTION *c, std::uint8_t *pucConfig, std::uint16_t *pusConfigSize,
                                 std::uint8_t *pucMemory, std::uint16_t *pusMemorySize)
{
    if (std::uint32_t e = Begin(c)) return e;
    if (std::uint32_t e = SizedBuffer(pucConfig, 2, pusConfigSize, 3)) return e;
    // Both pairs are checked before anything is sent, so a bad memory buffer also keeps the
    // configuration part from being fetched.
    if (std::uint32_t e = SizedBuffer(pucMemory, 4, pusMemorySize, 5)) return e;
    return vqMgGetConfigInfo(c, pucConfig, pusConfigSize, pucMemory, pusMemorySize);
}

std::uint32_t VukMgResetCommStats(CCONNECTION *c)
{
    if (std::uint32_t e = Begin(c)) return e;
    return vqMgResetCommStats(c);
}

std::uint32_t VukMgDumpInternalTables(CCONNECTION *c)
{
    if (std::uint32_t e = Begin(c)) return e;
    return vqMgDumpInternalTables(c);
}

std::uint32_t VukMgGetUserNames(CCONNECTION *c, const char *pszFile, std::uint8_t *pucArray, std::uint16_t *pusCount,
                                std::uint16_t *pusRecordSize)
{
    if (std::uint32_t e = Begin(c)) return e;
    if (std::uint32_t e = ListArgs(pucArray, pusCount, pusRecordSize, 3)) return e;
    if (!pszFile) return vqMgGetUserNames(c, nullptr, pucArray, pusCount, pusRecordSize);
    char acFile[VUK_MAX_PATH + 1];
    if (std::uint32_t e = FileName(pszFile, 2, acFile)) return e;
    // The first attempt clears the count even when it fails, so the second needs the caller's
    // values put back.
    const std::uint16_t usCount = *pusCount, usSize = *pusRecordSize;
    const std::uint32_t e = vqMgGetUserNames(c, acFile, pucArray, pusCount, pusRecordSize);
    // The error is compared by the low 16 bits of the constant. A second attempt makes sense only
    // if normalising changed the name; otherwise the same request would be sent again.
    if (e != (ERR_FILE_NOT_OPEN_HERE & 0xFFFF) || std::strcmp(acFile, pszFile) == 0) return e;
    // The name as the caller wrote it, as the server may know it so.
    *pusCount = usCount;
    *pusRecordSize = usSize;
    // Otherwise an error left by the first attempt could still be read after the second one
    // succeeds.
    JexClearLastError();
    return vqMgGetUserNames(c, pszFile, pucArray, pusCount, pusRecordSize);
}

std::uint32_t VukMgGetOpenTables(CCONNECTION *c, const char *pszUser, std::uint16_t usOption, std::uint8_t *pucArray,
                                 std::uint16_t *pusCount, std::uint16_t *pusRecordSize)
{
    if (std::uint32_t e = Begin(c)) return e;
    if (std::uint32_t e = ListArgs(pucArray, pusCount, pusRecordSize, 4)) return e;
    if (std::uint32_t e = UserName(pszUser, 2)) return e;
    return vqMgGetOpenTables(c, pszUser, usOption, pucArray, pusCount, pusRecordSize);
}

namespace {

// Shared checks of the index and lock lists, whose parameters stand in the same positions. The
// order decides which error is reported when several arguments are bad: connection, missing table,
// array and sizes, user, then table name. acTable is written only when a table is given, so
// without one the caller must not read it.
std::uint32_t TableAndUser(CCONNECTION *c, const char *pszTable, bool bTableRequired, const char *pszUser,
                           const std::uint8_t *pucArray, const std::uint16_t *pusCount,
                           const std::uint16_t *pusRecordSize, char *acTable)
{
    if (std::uint32_t e = Begin(c)) return e;
    if (bTableRequired && !pszTable) return Param(ERR_API_BAD_POINTER, 2);
    if (std::uint32_t e = ListArgs(pucArray, pusCount, pusRecordSize, 5)) return e;
    if (std::uint32_t e = UserName(pszUser, 3)) return e;
    return pszTable ? FileName(pszTable, 2, acTable) : 0;
}

} // namespace

std::uint32_t VukMgGetOpenIndexes(CCONNECTION *c, const char *pszTable, const char *pszUser, std::uint16_t usOption,
                                  std::uint8_t *pucArray, std::uint16_t *pusCount, std::uint16_t *pusRecordSize)
{
    char acTable[VUK_MAX_PATH + 1];
    if (std::uint32_t e = TableAndUser(c, pszTable, false, pszUser, pucArray, pusCount, pusRecordSize, acTable))
        return e;
    // Without a table acTable is uninitialised, so null is passed on, which also selects the mode
    // without a table name.
    return vqMgGetOpenIndexes(c, pszTable ? acTable : nullptr, pszUser, usOption, pucArray, pusCount, pusRecordSize);
}

std::uint32_t VukMgGetLocks(CCONNECTION *c, const char *pszTable, const char *pszUser, std::uint16_t usOption,
                            std::uint8_t *pucArray, std::uint16_t *pusCount, std::uint16_t *pusRecordSize)
{
    char acTable[VUK_MAX_PATH + 1];
    if (std::uint32_t e = TableAndUser(c, pszTable, true, pszUser, pucArray, pusCount, pusRecordSize, acTable))
        return e;
    return vqMgGetLocks(c, acTable, pszUser, usOption, pucArray, pusCount, pusRecordSize);
}

std::uint32_t VukMgGetServerType(CCONNECTION *c, std::uint16_t *pusType)
{
    if (std::uint32_t e = Begin(c)) return e;
    if (!pusType) return Param(ERR_API_BAD_POINTER, 2);
    return vqMgGetServerType(c, pusType);
}

std::uint32_t VukMgKillUser(CCONNECTION *c, const char *pszUser, std::uint16_t usConnection)
{
    if (std::uint32_t e = Begin(c)) return e;
    // With neither a name nor a connection number nothing would say whom to disconnect. A null
    // name is fine as long as the number is not zero.
    if (!pszUser && usConnection == 0) return Param(ERR_API_BAD_USER_NAME, 2);
    if (std::uint32_t e = UserName(pszUser, 2)) return e;
    return vqMgKillUser(c, pszUser, usConnection);
}

std::uint32_t VukMgGetWorkerThreadActivity(CCONNECTION *c, std::uint8_t *pucArray, std::uint16_t *pusCount,
                                           std::uint16_t *pusRecordSize)
{
    if (std::uint32_t e = Begin(c)) return e;
    if (std::uint32_t e = ListArgs(pucArray, pusCount, pusRecordSize, 2)) return e;
    return vqMgGetWorkerThreadActivity(c, pucArray, pusCount, pusRecordSize);
}

std::uint32_t VukMgGetLockOwner(CCONNECTION *c, const char *pszTable, std::uint32_t ulRecord, std::uint8_t *pucBuffer,
                                std::uint16_t *pusSize, std::uint16_t *pusLockType)
{
    if (std::uint32_t e = Begin(c)) return e;
    if (!pszTable) return Param(ERR_API_BAD_POINTER, 2);
    // The size and lock type pointers are checked ahead of the buffer, because the lock type is
    // preset and the buffer cleared by *pusSize before the table name is examined. A call that
    // fails on the name or at the server after that finds defined values in both.
    if (!pusSize) return Param(ERR_API_BAD_POINTER, 5);
    if (*pusSize == 0) return Param(ERR_API_BUFFER_TOO_SMALL, 5);
    if (!pusLockType) return Param(ERR_API_BAD_POINTER, 6);
    *pusLockType = 1;
    if (!pucBuffer) return Param(ERR_API_BAD_POINTER, 4);
    std::memset(pucBuffer, 0, *pusSize);
    char acTable[VUK_MAX_PATH + 1];
    if (std::uint32_t e = FileName(pszTable, 2, acTable)) return e;
    return vqMgGetLockOwner(c, acTable, ulRecord, pucBuffer, pusSize, pusLockType);
}
