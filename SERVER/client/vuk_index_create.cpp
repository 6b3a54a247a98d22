// Index creation of the table object, the short form of an expression as
// a text of its own, and the test of an expression for index use.
//
// The server builds every order itself (request 79) from the expressions
// the engine sends; the engine decides the file, its kind and page size,
// the tag slot and the rules of the table kind, and afterwards reads the
// order back from the header the build wrote, so that the order object
// describes what is in the file.
#include "client/vuk_index_create.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "client/vuk_index.h"
#include "client/vuk_order.h"
#include "client/vuk_requests.h"
#include "client/vuk_string.h"
#include "client/vuk_table.h"
#include "client/vuk_utility.h"
#include "dictionary/cdiction.h"
#include "dictionary/dd_rights.h"
#include "expr/exp_code.h"
#include "expr/exp_keys.h"
#include "platform/byteorder.h"
#include "platform/file.h"
#include "table/table_tables.h"
#include "table/work_area.h"

namespace {

// Also the JXB limit in KeyLimit; TestKeyExpression reports longer keys as one more than this, so
// that they fail that limit.
constexpr std::uint32_t kKeyBuffer = 4082;
constexpr std::uint32_t kTagHeaderCapacity = 1024 + 128;
// Checked before a further file is opened or made: with 14 open files one more is allowed, with 15
// it is refused with 5045.
constexpr std::uint32_t kMaxFiles = 15;
// Create options that together put a dictionary table's order outside the
// dictionary's rules (not auto-open, temporary, closed after, never auto-open).
constexpr std::uint32_t kDictionaryExempt = 0xD0400;

// Build-request option bits.
constexpr std::uint16_t kBuildUnique = 0x01;
constexpr std::uint16_t kBuildDescending = 0x02;
// The bits for condition, while text and content are set by VukBuildOrderIn from the texts it is
// given, so they always agree with the data sent.
constexpr std::uint16_t kBuildFor = 0x04;
constexpr std::uint16_t kBuildWhile = 0x08;
constexpr std::uint16_t kBuildCustom = 0x10;
constexpr std::uint16_t kBuildContent = 0x40;

// The limit of the table kind. The file can be stricter, since a JXK file's limit depends on its
// page size; CreateIndex therefore also asks MaxKeyLength or VukMaxKeyLength.
std::uint16_t KeyLimit(std::uint16_t usTableType)
{
    return usTableType == VUK_TABLE_NTX ? 256 : usTableType == VUK_TABLE_CDX ? 240 : 4082;
}

bool SameText(const char *a, const char *b) { return VukStrCmpI(a, b) == 0; }

// The table's path with its extension replaced.
std::string WithExtension(const char *pszPath, const char *pszExtension)
{
    // A dot counts as the start of an extension only behind the last slash: /a.b/cust with .cdx
    // becomes /a.b/cust.cdx, not /a.cdx.
    std::string s(pszPath);
    const std::size_t slash = s.find_last_of("/\\");
    const std::size_t dot = s.find_last_of('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) s.erase(dot);
    return s + pszExtension;
}

std::string BaseNameOf(const char *pszPath)
{
    char ac[VUK_MAX_PATH + 1] = {};
    VukExtractPathPart(VUK_PART_BASE_NAME, pszPath, ac, sizeof ac);
    return ac;
}

// Whether a file of the name exists where the server finds it.
bool FileExists(const char *pszName)
{
    // The path is resolved in a local copy, so the caller's name stays as it was. A name too long
    // for the copy counts as not existing.
    char ac[TBL_MAX_PATH + 1] = {};
    if (std::strlen(pszName) > TBL_MAX_PATH) return false;
    std::strcpy(ac, pszName);
    return TblResolvePath(ac) == 0 && plat::IsRegularFile(ac);
}

// The new order read back from the header its build wrote.
std::uint32_t ReadBuiltOrder(CINDEX_FILE &f, std::uint16_t usSlot, const char *pszName, CINDEX_ORDER **ppOrder)
{
    *ppOrder = nullptr;
    std::vector<std::uint8_t> h(kTagHeaderCapacity, 0);
    std::uint32_t ulGot = 0;
    CINDEX_ORDER *o = nullptr;
    // A file with one order holds its description in the file header; in a compound file it is in
    // the header of the tag just built.
    if (f.ucKind == VUK_INDEX_NTX || f.ucKind == VUK_INDEX_IDX) {
        if (std::uint32_t e = f.vqReadIndexHeader(h.data(), 1024, &ulGot)) return e;
        o = f.ucKind == VUK_INDEX_NTX ? VukNewObject<CINDEX_ORDER>(&f, h.data(), ulGot)
                                      : VukNewObject<CINDEX_ORDER>(&f, std::uint16_t(0xFFFF), pszName, h.data(), ulGot);
    } else {
        char acName[11] = {};
        if (std::uint32_t e = f.vqReadTagHeader(usSlot, acName, h.data(), kTagHeaderCapacity, &ulGot)) return e;
        // The order takes the caller's name, because the one in the reply has only 10 characters.
        // At most 1024 bytes are passed on, which leaves out the long name behind the header.
        o = VukNewObject<CINDEX_ORDER>(&f, usSlot, pszName, h.data(), std::min(ulGot, 1024u));
    }
    if (!o) return JexSetInternalError(5001, __FILE__, __LINE__);
    if (const std::uint32_t e = o->ulResult) {
        VukDeleteObject(o);
        return e;
    }
    *ppOrder = o;
    return 0;
}

} // namespace

// ---- the build request ---------------------------------------------------------------------

std::uint16_t VukBuildOptionsOfFlags(std::uint32_t ulFlags)
{
    // Covers only what the order's flags can tell. The bits for condition, while text and content
    // are added when the request is made.
    return std::uint16_t(((ulFlags & VUK_ORDER_UNIQUE) ? kBuildUnique : 0) |
                         ((ulFlags & VUK_ORDER_DESCENDING) ? kBuildDescending : 0) |
                         ((ulFlags & VUK_ORDER_CUSTOM) ? kBuildCustom : 0));
}

std::uint16_t VukBuildOptionsOfOrder(const CINDEX_ORDER &o)
{
    const std::uint16_t us = VukBuildOptionsOfFlags(o.ulFlags);
    // The flags of a content order travel one bit higher in the request than they are kept;
    // CreateIndex shifts its own options in the same way.
    return (o.ulFlags & VUK_ORDER_CONTENT) ? std::uint16_t(us | (o.ulFtsFlags << 1)) : us;
}

std::uint32_t VukBuildOrder(CTABLE &t, const CINDEX_FILE &f, std::uint16_t usTag, std::uint16_t usOptions,
                            const char *pszName, std::uint16_t usKeyLength, std::int16_t sDecimals, const char *pszKey,
                            const char *pszCondition, const char *pszWhile, const VUK_FTS_SETTINGS *pFts,
                            std::int32_t lRelatedSlot, std::int32_t lRelatedTag)
{
    // A file with one order has no tag slot, so 0xFFFF is sent whatever the caller passed.
    return VukBuildOrderIn(t, f.ucKind, f.usServerHandle, f.IsCompound() ? usTag : 0xFFFF, usOptions, pszName,
                           usKeyLength, sDecimals, pszKey, pszCondition, pszWhile, pFts, lRelatedSlot, lRelatedTag);
}

std::uint32_t VukBuildOrderIn(CTABLE &t, std::uint8_t ucKind, std::uint16_t usIndexHandle, std::uint16_t usTag,
                              std::uint16_t usOptions, const char *pszName, std::uint16_t usKeyLength,
                              std::int16_t sDecimals, const char *pszKey, const char *pszCondition,
                              const char *pszWhile, const VUK_FTS_SETTINGS *pFts, std::int32_t lRelatedSlot,
                              std::int32_t lRelatedTag)
{
    // What was read ahead and the noted top position are dropped before the request goes out, so
    // neither outlives the build, even a failed one.
    t.DiscardReadAhead();
    t.bGoTopNoted = false;
    const bool bFor = pszCondition && *pszCondition;
    const bool bWhile = pszWhile && *pszWhile;
    VUK_HEADER h(79, t.usServerHandle, 18);
    h.U8(3, ucKind);
    h.U16(4, usIndexHandle);
    h.U16(6, usTag);
    // A unique order with a condition, for instance, sends 0x01 with 0x04, which is 0x05.
    h.U16(8, std::uint16_t(usOptions | (bFor ? kBuildFor : 0) | (bWhile ? kBuildWhile : 0) |
                           (pFts ? kBuildContent : 0)));
    if (pFts) h.U16(10, std::uint16_t(pFts->ulMinWord));
    // With no related order both values are -1 and go out as 0xFFFF.
    h.U16(12, std::uint16_t(lRelatedSlot));
    h.U16(14, std::uint16_t(lRelatedTag));
    h.U8(17, ' ');
    // A fixed block of 146 bytes comes before the texts: the name from offset 0, cut at 128 bytes
    // so that a zero follows it, the key length at 129 and the decimals at 131.
    std::vector<std::uint8_t> data(146, 0);
    std::memcpy(data.data(), pszName, std::min<std::size_t>(std::strlen(pszName), 128));
    plat::PutU16(data.data() + 129, usKeyLength);
    plat::PutU16(data.data() + 131, std::uint16_t(sDecimals));
    // Each text is closed with a zero byte. The order is fixed: key, the four content texts,
    // condition, while text; the option bits tell which of the optional ones are there.
    auto text = [&](const char *p, std::size_t n) {
        data.insert(data.end(), p, p + n);
        data.push_back(0);
    };
    text(pszKey, std::strlen(pszKey));
    if (pFts)
        for (const std::string *s : {&pFts->strDelimiters, &pFts->strNoise, &pFts->strDrop, &pFts->strConditional})
            text(s->data(), s->size());
    if (bFor) text(pszCondition, std::strlen(pszCondition));
    if (bWhile) text(pszWhile, std::strlen(pszWhile));
    std::uint8_t r[4];
    return VukSendHeader(t.pConnection, "vqBuildIndex", h, r, 4, data.data(), std::uint32_t(data.size()));
}

// ---- the short form as a text of its own -----------------------------------------------------

std::uint32_t CTABLE::ExpressionLongToShort(const char *pszExpression, char **ppszShort)
{
    *ppszShort = const_cast<char *>(pszExpression);
    // For other table kinds, and for a null expression, the result is the caller's own pointer and
    // no copy is made. Only a JXB table gets allocated memory, which must go back through
    // FreeShortExpression.
    if (usTableType != VUK_TABLE_JXB || !pszExpression) return 0;
    const std::string out = ExpressionLongToShort(pszExpression);
    char *p = static_cast<char *>(std::malloc(out.size() + 1));
    if (!p) return JexSetInternalError(5001, __FILE__, __LINE__);
    std::memcpy(p, out.c_str(), out.size() + 1);
    *ppszShort = p;
    return 0;
}

void CTABLE::FreeShortExpression(const char *pszExpression, char *pszShort)
{
    // Comparing the pointers tells a copy from the caller's own text, so this can be called after
    // either outcome of ExpressionLongToShort.
    if (pszShort && pszShort != pszExpression) std::free(pszShort);
}

// ---- expressions for index use ----------------------------------------------------------------

std::uint32_t CTABLE::TestKeyExpression(const char *pszExpression, std::uint16_t *pusLength, std::uint16_t usRole,
                                        std::int16_t *psDecimals)
{
    *pusLength = 0;
    if (psDecimals) *psDecimals = 0;
    EXP_CODE *pCode = nullptr;
    // CreateIndex passes role 0 for a key, 200 for a condition and 300 for a while text.
    if (INTERNAL_ERROR e = ExpCheckIndexExpr(szAlias, pszExpression, &pCode, usRole, usServerHandle))
        return JexSetLastError(e, nullptr);
    const std::uint16_t usType = plat::GetU16(ExpCodeBytes(pCode));
    // The test for a type of 0 must come first: strchr also finds the ending zero of its text, so
    // 0 would otherwise pass as a known type.
    if (usTableType != VUK_TABLE_JXB && !(usType && std::strchr("CDLNdn", int(usType)))) {
        VukFreeExpressionCode(pCode);
        return JexSetLastError(5011, "Unsupported data type or operator for non-JXB table.");
    }
    // The key's length as the file kind stores it, from the current record
    // (the blank record of an empty table).
    const std::uint8_t ucFileKind = usTableType == VUK_TABLE_NTX ? VUK_INDEX_NTX
                                    : usTableType == VUK_TABLE_JXB ? VUK_INDEX_JXK
                                                                   : VUK_INDEX_CDX;
    // The length comes from a key built from the current record, not from the expression alone.
    std::uint16_t n = 0;
    INTERNAL_ERROR e = ExpValueToKey(pucRecord, pucRecord != nullptr, pCode, ucFileKind, &n, usServerHandle);
    std::int16_t sDecimals = 0;
    // NTX number keys keep the decimals of the value they are built from.
    if (!e && psDecimals && usTableType == VUK_TABLE_NTX && (usType == 'N' || usType == 'n') && n <= kKeyBuffer) {
        // This second evaluation is there for the decimals only; the key it builds is thrown away.
        // The test of n before it keeps the key within the buffer.
        std::vector<std::uint8_t> out(kKeyBuffer + 1, 0);
        std::uint16_t usGot = 0;
        e = ExpEvalKey(pCode, pucRecord, ulRecord, ' ', false, false, KeyForm(), out.data(), n, 0, &usGot, &sDecimals,
                       usServerHandle);
        *psDecimals = sDecimals;
    }
    // Freed before e is looked at, so that a failed evaluation releases the code too.
    VukFreeExpressionCode(pCode);
    // On an error the length stays 0. A key longer than 4082 is reported as 4083, which no table
    // kind's limit accepts.
    if (e) return JexSetLastError(e, nullptr);
    *pusLength = n > kKeyBuffer ? std::uint16_t(kKeyBuffer + 1) : n;
    return 0;
}

// ---- creating an order ------------------------------------------------------------------------

std::uint32_t CTABLE::CreateIndex(CINDEX_ORDER **ppOrder, CINDEX_ORDER *pRelated, const char *pszFile,
                                  const char *pszTag, const char *pszKey, const char *pszCondition,
                                  const char *pszWhile, std::uint32_t ulOptions, std::uint32_t ulPageSize,
                                  const VUK_FTS_SETTINGS *pFts)
{
    if (bInMemory) return MemRefuseIndexOrFilter();
    *ppOrder = nullptr;
    // A size of 0 is left alone and means that the size is chosen from the key length further
    // down; 300 becomes 512 and 10000 becomes 8192.
    if (ulPageSize) ulPageSize = std::clamp<std::uint32_t>(ulPageSize, 512, 8192);
    if ((bEncrypted || ucEncryptionVersion) && !bEncryptionEnabled)
        return JexSetLastError(5096, "Cannot create an index on an encrypted table unless encryption is enabled.");
    // The server builds the order from the records it has, so changes still held here must be
    // written first.
    if (std::uint32_t e = WriteRecord()) return e;
    // An order that is closed right after the build does not count as temporary, even when both
    // options are given.
    const bool bTemporary = (ulOptions & VUK_CREATE_TEMPORARY) && !(ulOptions & VUK_CREATE_CLOSE_AFTER);

    // The key length and the conditions.
    std::uint16_t usKeyLength = 0;
    std::int16_t sDecimals = 0;
    if (pFts) {
        // A content order has words as keys, so the longest word allowed sets the key length and
        // the expression is not tested here.
        usKeyLength = std::uint16_t(pFts->ulMaxWord);
    } else if (std::uint32_t e = TestKeyExpression(pszKey, &usKeyLength, 0, &sDecimals)) {
        return e;
    }
    if (usTableType != VUK_TABLE_NTX && usTableType != VUK_TABLE_CDX && usTableType != VUK_TABLE_JXB)
        return JexSetInternalError(5017, __FILE__, __LINE__);
    if (usKeyLength > KeyLimit(usTableType)) return JexSetLastError(5031, "Key too long.");
    std::uint16_t usIgnored = 0;
    // Only the validity of the two conditions matters; the length they answer is not used.
    if (pszCondition && *pszCondition)
        if (std::uint32_t e = TestKeyExpression(pszCondition, &usIgnored, 200)) return e;
    if (pszWhile && *pszWhile)
        if (std::uint32_t e = TestKeyExpression(pszWhile, &usIgnored, 300)) return e;

    // A JXB table has no single-order files, so its index is compound whether or not the caller
    // asked for it.
    if (usTableType == VUK_TABLE_JXB) ulOptions |= VUK_CREATE_COMPOUND;
    if (usTableType == VUK_TABLE_NTX) {
        if (ulOptions & VUK_CREATE_COMPOUND) return JexSetLastError(5019, "NTX tables cannot have compound indexes.");
        if (ulOptions & VUK_CREATE_CUSTOM) return JexSetLastError(5019, "NTX tables cannot have custom indexes.");
    }
    const bool bCompound = (ulOptions & VUK_CREATE_COMPOUND) != 0;

    // A table of a dictionary: the dictionary's rules hold, and a user with
    // the right to change the table has the new order recorded there.
    const bool bBound = ulDictionaryId != 0 && (ulOptions & kDictionaryExempt) != kDictionaryExempt;
    // pDict stays null on a free table and also when all the exempt options are set together; a
    // single one of them does not lift the dictionary's rules.
    auto *pDict = bBound && pConnection ? static_cast<CDICTIONARY *>(pConnection->pvDictionary) : nullptr;
    bool bMayRecord = false;
    if (pDict) {
        // CheckRights answers in the same variable which of the wanted rights are missing. Lacking
        // the right is no error here: the order can still be built, but it is not recorded.
        std::uint32_t ulMissing = DD_RIGHT_ALTER;
        if (std::uint32_t e = pDict->CheckRights(ulDictionaryId, &ulMissing)) return e;
        bMayRecord = ulMissing == 0;
    }

    // The file: one of the table's open files, an existing compound file of
    // the table's base name, or a new one.
    char acFile[VUK_MAX_PATH + 1] = {};
    std::strncpy(acFile, pszFile ? pszFile : "", VUK_MAX_PATH);
    if (std::uint32_t e = ResolveIndexFileName(true, bCompound, acFile, sizeof acFile)) return e;
    CINDEX_FILE *f = nullptr;
    // Both names must have the same form to match, so the caller's name is resolved before this
    // comparison.
    for (CINDEX_FILE *x : indexFiles)
        if (SameText(x->szName, acFile)) f = x;
    bool bNewFile = false;
    if (f) {
        if (f->bStructural) {
            if (bTemporary)
                return JexSetLastError(5019, "It is illegal to build temporary indexes in the auto-opened index since "
                                             "the index file will be deleted upon closure.");
            if (ulOptions & VUK_CREATE_NOT_AUTO_OPEN_TAG)
                return JexSetLastError(5019, "Cannot add an non-auto open index tag to an auto open index file.");
            if (bBound && !bMayRecord && !(ulOptions & VUK_CREATE_CLOSE_AFTER))
                return JexSetLastError(5054, "The user do not have permssion to add index into an auto open index file.");
        }
        // The pages of an existing file cannot be chosen any more, so its own limit decides, even
        // where a new file with larger pages would take the key.
        if (usKeyLength > f->MaxKeyLength()) return JexSetLastError(5188, nullptr);
    } else {
        if (indexFiles.size() >= kMaxFiles) return JexSetLastError(5045, nullptr);
        const std::uint8_t ucKind = usTableType == VUK_TABLE_JXB ? VUK_INDEX_JXK
                                    : usTableType == VUK_TABLE_CDX ? (bCompound ? VUK_INDEX_CDX : VUK_INDEX_IDX)
                                                                   : VUK_INDEX_NTX;
        // An existing compound file is used: on a dictionary table any file
        // of the name, on a free table one of the table's base name.
        const bool bOwnName = SameText(BaseNameOf(acFile).c_str(), BaseNameOf(szPath).c_str());
        if (bCompound && !(ulOptions & VUK_CREATE_NO_EXISTING) && (bBound || bOwnName) && FileExists(acFile)) {
            // The handle of -1 makes the constructor send the open request and read the orders
            // already in the file, which the search for an order of the same name needs.
            CINDEX_FILE *o = VukNewObject<CINDEX_FILE>(this, acFile, -1, std::uint16_t(0), false);
            if (!o) return JexSetInternalError(5001, __FILE__, __LINE__);
            if (const std::uint32_t e = o->ulResult) {
                VukDeleteObject(o);
                // Only error 7041 lets the work go on: it is cleared and a new file is made below.
                // Any other failure ends the call.
                if (e != 7041) return e;
                JexClearLastError();
            } else {
                f = o;
                if (usKeyLength > f->MaxKeyLength()) return JexSetLastError(5188, nullptr);
            }
        }
        if (!f) {
            // 512 for CDX and IDX and 1024 for NTX are the same sizes ReadOrders sets when it
            // opens such files.
            std::uint32_t ulPage = 512;
            if (ucKind == VUK_INDEX_NTX) {
                ulPage = 1024;
            } else if (ucKind == VUK_INDEX_JXK) {
                ulPage = ulPageSize;
                // Doubles the page until three keys and 36 bytes fit: a key of 158 needs 510 and
                // gets 512, one of 159 needs 513 and gets 1024. It stops at 8192, and the check
                // that follows decides whether the key fits there.
                if (!ulPage)
                    for (ulPage = 512; ulPage < 8192 && ulPage < 3u * usKeyLength + 36; ulPage *= 2) {
                    }
                if (usKeyLength > VukMaxKeyLength(ulPage))
                    return JexSetLastError(5188, "Specify a larger page size or use the default.");
            }
            std::uint16_t usHandle = 0;
            if (std::uint32_t e = vqCreateIndex(acFile, ucKind, &usHandle)) return e;
            // This constructor takes the file as already open and without orders, which is true of
            // one the server has just made.
            f = VukNewObject<CINDEX_FILE>(acFile, this, usHandle, ucKind, ulPage);
            if (!f) return JexSetInternalError(5001, __FILE__, __LINE__);
            bNewFile = true;
            if (const std::uint32_t e = f->ulResult) {
                VukDeleteObject(f);
                return e;
            }
            // The empty file is written with the current collation, so that a later CheckCollation
            // finds the value it compares with.
            if (f->IsCompound())
                if (std::uint32_t e = VukWriteEmptyCompoundFile(*this, *f, VukCurrentCollation())) {
                    VukDeleteObject(f);
                    return e;
                }
            const bool bAutoName = f->IsCompound() &&
                                   SameText(acFile, WithExtension(szPath, ucKind == VUK_INDEX_JXK ? ".jxk" : ".cdx").c_str());
            // On a free table a new file that bears the table's own name becomes the structural
            // one, unless the caller ruled that out. From then on its destructor sends no close
            // request.
            if (bAutoName && !bBound && !(ulOptions & VUK_CREATE_NEVER_AUTO_OPEN)) {
                if (bTemporary) {
                    VukDeleteObject(f);
                    return JexSetLastError(5019, "It is illegal to build temporary indexes in the auto-open index file"
                                                 "since the index file will be deleted upon closure.");
                }
                f->bStructural = true;
            }
            // A file the dictionary will not know goes when it is closed.
            if (bTemporary || (bBound && !bMayRecord))
                if (std::uint32_t e = MarkIndexFileTemporary(f)) {
                    VukDeleteObject(f);
                    return e;
                }
        }
    }

    // On failure a new single-order file goes again; of a compound file only
    // what was made.
    auto abandon = [&](std::uint32_t e) {
        // A file that was there before this call is left alone, and so is a new compound file that
        // already holds an order.
        if (bNewFile && !f->IsCompound()) {
            // The name is copied because szName goes with the object, and the object must go first
            // so that the file is closed before it is deleted.
            const std::string name = f->szName;
            VukDeleteObject(f);
            pConnection->DeleteFile(name.c_str(), true, false);
        } else if (bNewFile && f->orders.empty()) {
            VukDeleteObject(f);
        }
        return e;
    };

    // The order's name and slot: an order of that name (any order of a
    // single-order file) gives its slot to the new one.
    char acName[129] = {};
    // A CDX tag name is cut to 10 characters, so CUSTOMER_NAME becomes CUSTOMER_N, while JXK keeps
    // 128. A single-order file ignores the tag given and takes the name of the file.
    if (f->IsCompound() && pszTag && *pszTag) std::strncpy(acName, pszTag, f->ucKind == VUK_INDEX_CDX ? 10 : 128);
    else std::strncpy(acName, BaseNameOf(acFile).c_str(), f->IsCompound() && f->ucKind == VUK_INDEX_CDX ? 10 : 128);
    VukStrUpr(acName);
    std::uint16_t usSlot = 0xFFFF;
    CINDEX_ORDER *pOld = nullptr;
    // The name is compared after cutting, so two long names that share their first 10 characters
    // mean the same tag in a CDX file.
    for (CINDEX_ORDER *o : f->orders)
        if (!f->IsCompound() || SameText(o->szName, acName)) pOld = o;
    // Recorded: every order of a new file and an order added to the auto-open
    // file, when the user may change the table.
    const bool bRecord = bMayRecord && (bNewFile || f->bStructural) && !(ulOptions & VUK_CREATE_CLOSE_AFTER);
    if (pOld && bRecord)
        return abandon(JexSetLastError(5089, "Cannot redefine an existing index order in the data dictionary."));
    if (pOld) {
        // The file stays: its tag is built again in the same slot.
        usSlot = pOld->usTagSlot;
        if (f->IsCompound())
            if (std::uint32_t e = pOld->vqDeleteTag(true)) return abandon(e);
        VukDeleteObject(pOld);
        // Removing the last order of a compound file makes RemoveOrder mark it as closed. It is
        // still open here, and without this line its destructor would send no close request.
        f->bOpenOnServer = true;
    } else if (f->IsCompound()) {
        usSlot = f->FirstFreeTagSlot();
    }
    // FirstFreeTagSlot answers 50 when no slot is free, and that ends here as too many tags.
    if (f->IsCompound() && usSlot >= VUK_MAX_TAGS) return abandon(JexSetLastError(5046, nullptr));
    // The mark comes from opening a file shared with a shared table; a file made by this call does
    // not have it.
    if (f->bShared) return abandon(JexSetLastError(5075, "Index cannot be shared when creating orders."));
    const std::size_t ulKey = std::strlen(pszKey), ulCond = pszCondition ? std::strlen(pszCondition) : 0;
    if (f->ucKind == VUK_INDEX_NTX) {
        if (ulKey > 256) return abandon(JexSetLastError(5011, "Index key expression too long."));
        if (ulCond > 256) return abandon(JexSetLastError(5011, "Index condition expression too long."));
    } else {
        // Both texts and 2 further bytes must fit into 512: a key of 300 with a condition of 210
        // passes, with 211 it is refused.
        if (ulKey + ulCond + 2 > 512) return abandon(JexSetLastError(5011, "Index expressions too long."));
        if (ulKey > 510) return abandon(JexSetLastError(5011, "Index key expression too long."));
    }

    // The build on the server, then the order as the file now holds it.
    const bool bUserDefined = (ulOptions & VUK_CREATE_USER_DEFINED) != 0;
    std::uint16_t usBuild = std::uint16_t(((ulOptions & VUK_CREATE_UNIQUE) ? kBuildUnique : 0) |
                                          ((ulOptions & VUK_CREATE_DESCENDING) ? kBuildDescending : 0) |
                                          ((ulOptions & (VUK_CREATE_CUSTOM | VUK_CREATE_USER_DEFINED)) ? kBuildCustom : 0));
    if (pFts) usBuild = std::uint16_t(usBuild | ((ulOptions & VUK_CREATE_FTS_BITS) << 1));
    const std::int32_t lRelatedSlot = pRelated ? pRelated->stWire.usIndexHandle : -1;
    const std::int32_t lRelatedTag = pRelated ? std::int16_t(pRelated->stWire.usTag) : -1;
    // For a user-defined order the condition and the while text are left out and the custom bit is
    // set; its keys are inserted one by one further down.
    if (std::uint32_t e = VukBuildOrder(*this, *f, usSlot, usBuild, acName, usKeyLength, sDecimals, pszKey,
                                        bUserDefined ? nullptr : pszCondition, bUserDefined ? nullptr : pszWhile, pFts,
                                        lRelatedSlot, lRelatedTag))
        return abandon(e);
    CINDEX_ORDER *o = nullptr;
    if (std::uint32_t e = ReadBuiltOrder(*f, f->IsCompound() ? usSlot : std::uint16_t(0xFFFF), acName, &o))
        return abandon(e);
    if (bUserDefined) ulOptions |= VUK_CREATE_CUSTOM;
    // The flags are set by hand after the header was read. They also make CINDEX_FILE::Reindex
    // refuse to rebuild the file later.
    if (bUserDefined) o->ulFlags |= VUK_ORDER_USER_DEFINED | VUK_ORDER_CUSTOM;
    if (bTemporary) o->ulFlags |= 0x10000;

    // A user-defined order gets the key of every record, built here.
    if (bUserDefined) {
        // Walks the table from the top and sends one insert request per record. The loop ends when
        // no valid record is left or at the first error; an empty table inserts nothing.
        std::uint32_t e = GotoTop(nullptr);
        std::vector<std::uint8_t> k(std::size_t(o->KeyLength()) + 1);
        while (!e && bRecordValid) {
            if ((e = o->BuildKey(pucRecord, k.data())) != 0) break;
            if ((e = o->vqInsertKey(k.data())) != 0) break;
            e = Skip(1, nullptr);
        }
        if (e) {
            VukDeleteObject(o);
            return abandon(e);
        }
    }
    // Success with *ppOrder still null: the order is in the file, but there is no object to hand
    // out. A structural file stays open, since it belongs to the open table.
    if (ulOptions & VUK_CREATE_CLOSE_AFTER) {
        if (!f->bStructural) VukDeleteObject(f);
        return 0;
    }
    if (bRecord && bNewFile) {
        // The new file opens with the table from now on, as the dictionary's.
        if (std::uint32_t e = pDict->AddIndexFile(ulDictionaryId, f, nullptr)) {
            VukDeleteObject(o);
            MarkIndexFileTemporary(f);
            return abandon(e);
        }
        f->bStructural = true;
    } else if (bRecord) {
        // The dictionary knows this file already, so only the new order is recorded. The file is
        // not new here, so abandon would have nothing to undo.
        if (std::uint32_t e = pDict->AddIndexTags(ulDictionaryId, 0, o)) {
            VukDeleteObject(o);
            return e;
        }
    }
    *ppOrder = o;
    return 0;
}
