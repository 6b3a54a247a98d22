// Exports that create and delete index orders, maintain custom keys, test
// an expression for index use, and create, rebuild, describe and score
// full-text orders.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client/api_checks.h"
#include "client/api_handles.h"
#include "client/vuk_connection.h"
#include "client/vuk_index.h"
#include "client/vuk_index_create.h"
#include "client/vuk_order.h"
#include "client/vuk_requests.h"
#include "client/vuk_table.h"
#include "jex_export_impl.h"
#include "platform/byteorder.h"

namespace {

// Turns the raw arguments of the index exports into checked ones and hands them to the table or
// order object that does the work. Both creation paths run the same course: test options and page
// size, trim the tag, convert the expressions to short forms held by SHORT_FORMS, then call
// CTABLE::CreateIndex. The order of the tests decides which error a caller sees when several
// arguments are bad. The exports that work on an existing order use the result of VukOrderOf
// directly, so the handle must have passed the index-order check before they run.
constexpr std::uint32_t kCreateAccepted = 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x400 | 0x10000 | 0x20000 | 0x40000 | 0x80000;
constexpr std::uint32_t kFtsAccepted = 0x2 | 0x20 | 0x40 | 0x80 | 0x100 | 0x200 | 0x400 | 0x80000;
constexpr std::uint32_t kNoKeyRoutine = 5123;
constexpr std::uint32_t kCursorHere = 5115;
constexpr std::uint32_t kShared = 5067;

bool IsCursor(const CTABLE *t) { return t->Letter() == VUK_LETTER_CURSOR; }

// A null name passes, because a name is needed only for temporary and close-after indexes, which
// the callers test later. A name of 259 characters is accepted and one of 260 refused. The errors
// name parameter 2, so this suits exports that take the file name second.
std::uint32_t CheckFileName(const char *pucName)
{
    if (!pucName) return 0;
    if (std::uint32_t e = VukInString(pucName, 2)) return e;
    if (std::strlen(pucName) >= 260) return JexSetLastError(VUK_E_PATH, "Parameter 2, path too long.");
    return 0;
}

// A tag name without its trailing (and for full-text orders leading) blanks,
// at most 128 characters on JXB tables and 10 elsewhere.
std::uint32_t CheckTagName(const CTABLE *t, const char *pucTag, bool bBothEnds, std::string *pOut)
{
    pOut->clear();
    // A null tag and a blank tag both give an empty text here. Callers look at the original
    // pointer again and pass null on for a missing tag, which keeps the two cases apart.
    if (!pucTag) return 0;
    if (std::uint32_t e = VukInString(pucTag, 3)) return e;
    std::string s(pucTag);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    // For "  AB" two characters are erased. On an empty text find_first_not_of answers npos, which
    // min turns into the size, 0, so nothing is erased.
    if (bBothEnds) s.erase(0, std::min(s.find_first_not_of(' '), s.size()));
    // Measured after trimming, so a ten-letter tag padded with blanks still fits a table that is
    // not JXB.
    if (s.size() > (t->usTableType == VUK_TABLE_JXB ? 128u : 10u)) return VukParameterError(VUK_E_NAME_TOO_LONG, 3);
    *pOut = s;
    return 0;
}

// The short forms of up to three expressions, freed together.
struct SHORT_FORMS {
    CTABLE *t;
    // The caller's own pointers, not copies, kept because freeing a short form takes the long text
    // as well. The texts must therefore outlive this object.
    const char *in[3] = {};
    char *out[3] = {};
    explicit SHORT_FORMS(CTABLE *p) : t(p) {}
    // Runs on each return after the object is built, so callers need no cleanup of their own when
    // a later conversion or the creation fails. Unused slots are passed too, with both pointers
    // null.
    ~SHORT_FORMS()
    {
        for (int i = 0; i < 3; ++i) t->FreeShortExpression(in[i], out[i]);
    }
    std::uint32_t Convert(int i, const char *psz)
    {
        // Stored before the conversion, so that the destructor hands over the matching pair even
        // when the conversion fails.
        in[i] = psz;
        // A missing expression is no error: its short form stays null and goes to CreateIndex that
        // way.
        if (!psz) return 0;
        return t->ExpressionLongToShort(psz, &out[i]);
    }
};

std::uint32_t CreateIndex(JEXHANDLE hObj, const char *pucFileName, const char *pucTag, const char *pucExpr,
                          const char *pucCondition, const char *pucWhile, std::uint32_t ulOptions,
                          std::uint32_t ulPageSize, JEXHANDLE *phIndex)
{
    if (std::uint32_t e = VukOut(phIndex, 8)) return e;
    if (std::uint32_t e = CheckFileName(pucFileName)) return e;
    if (ulOptions & ~kCreateAccepted) return VukParameterError(VUK_E_OPTION, 7);
    // Zero is let through and reaches the table as 0; otherwise both ends of the range, 512 and
    // 8192, are accepted.
    if (ulPageSize != 0 && (ulPageSize < 512 || ulPageSize > 8192))
        return JexSetLastError(VUK_E_OPTION, "Parameter 8.  Page size must be 512..8192");
    // The handle may stand for a table, a cursor or an order. With an order, the index is created
    // on the order's table and the order itself goes along to CreateIndex.
    VUK_TARGET target;
    if (std::uint32_t e = VukResolveTarget(hObj, &target)) return e;
    CTABLE *t = target.pTable;
    // Must come before the file name test: an index on a cursor becomes temporary even if the
    // caller did not ask for it, and so needs a file name.
    if (IsCursor(t)) ulOptions |= VUK_CREATE_TEMPORARY;
    if ((ulOptions & (VUK_CREATE_TEMPORARY | VUK_CREATE_CLOSE_AFTER)) && (!pucFileName || !*pucFileName))
        return JexSetLastError(VUK_E_OPTION, "Index file name must be specified when building a temporary index.");
    if (ulOptions & VUK_CREATE_USER_DEFINED) {
        // No key routine can be registered inside the server.
        return JexSetLastError(kNoKeyRoutine, nullptr);
    }
    std::string tag;
    if (std::uint32_t e = CheckTagName(t, pucTag, false, &tag)) return e;
    if (std::uint32_t e = VukInString(pucExpr, 4)) return e;
    if (std::uint32_t e = VukInStringOpt(pucCondition, 5)) return e;
    if (std::uint32_t e = VukInStringOpt(pucWhile, 6)) return e;
    // Built only after the arguments are checked. It lives until this function returns, which
    // keeps the short forms valid throughout the CreateIndex call.
    SHORT_FORMS s(t);
    if (std::uint32_t e = s.Convert(0, pucExpr)) return e;
    if (std::uint32_t e = s.Convert(1, pucCondition)) return e;
    if (std::uint32_t e = s.Convert(2, pucWhile)) return e;
    CINDEX_ORDER *o = nullptr;
    const std::uint32_t e = t->CreateIndex(&o, target.pOrder, pucFileName ? pucFileName : "",
                                           pucTag ? tag.c_str() : nullptr, s.out[0], s.out[1], s.out[2], ulOptions,
                                           ulPageSize, nullptr);
    // On failure no handle is stored below. Success without an order object is possible as well,
    // and the caller then receives handle 0.
    if (e) return e;
    *phIndex = o ? o->Handle() : 0;
    return 0;
}

// A "use default" list after the caller's, or the caller's alone.
std::string WithDefault(std::uint16_t bUseDefault, const char *pucGiven, const char *pszDefault, const char *pszJoin)
{
    std::string s = pucGiven ? pucGiven : "";
    // The joiner is added only between two texts. With a joiner of one blank, "the" and a default
    // of "and or" give "the and or", while an empty list gives "and or" with no leading blank.
    if (bUseDefault) s += (s.empty() ? "" : pszJoin) + std::string(pszDefault);
    return s;
}

} // namespace

namespace jexapi {

std::uint32_t JexCreateIndex(JEXHANDLE hObj, const char *pucFileName, const char *pucTag, const char *pucExpr,
                             const char *pucCondition, const char *pucWhile, std::uint32_t ulOptions,
                             JEXHANDLE *phIndex)
{
    // The form without a page size argument passes 0, which the range test admits.
    return CreateIndex(hObj, pucFileName, pucTag, pucExpr, pucCondition, pucWhile, ulOptions, 0, phIndex);
}

std::uint32_t JexCreateIndex61(JEXHANDLE hObj, const char *pucFileName, const char *pucTag, const char *pucExpr,
                               const char *pucCondition, const char *pucWhile, std::uint32_t ulOptions,
                               std::uint32_t ulPageSize, JEXHANDLE *phIndex)
{
    return CreateIndex(hObj, pucFileName, pucTag, pucExpr, pucCondition, pucWhile, ulOptions, ulPageSize, phIndex);
}

// Deletes the order, then the file object once its last order is gone, and finally the disk file
// for the kinds that hold a single order. Table and file are fetched first, because the order is
// not touched again after DeleteIndex.
std::uint32_t JexDeleteIndex(JEXHANDLE hIndex)
{
    CINDEX_ORDER *o = VukOrderOf(hIndex);
    CTABLE *t = o->pTable;
    CINDEX_FILE *f = o->pFile;
    if (!f) return VUK_INTERNAL_ERROR(VUK_E_ORDER);
    // A temporary mark on either the order or its file is enough. Temporary orders skip the two
    // refusals below, so they can be deleted inside a transaction.
    const bool bTemporary = (o->ulFlags & VUK_CREATE_TEMPORARY) || f->bTemporary;
    if (!bTemporary) {
        if (t->InTransaction()) return JexSetLastError(5063, "Can't delete index orders.");
        if (f->bShared) return JexSetLastError(5075, "Can't delete a shared index.");
    }
    if (std::uint32_t e = CINDEX_ORDER::DeleteIndex(o)) return e;
    if (f->orders.empty()) {
        // Only NTX and IDX files are deleted from disk here, and only when they are not temporary.
        // For other kinds the file object is removed and no delete request is sent from this
        // function.
        const bool bSingle = f->ucKind == VUK_INDEX_NTX || f->ucKind == VUK_INDEX_IDX;
        // This flag and the name are copied now because VukDeleteObject ends the file object
        // before either is used.
        const bool bFileTemporary = f->bTemporary;
        const std::string name = f->szName;
        VukDeleteObject(f);
        if (bSingle && !bFileTemporary)
            if (std::uint32_t e = t->pConnection->DeleteFile(name.c_str(), t->pConnection->usServerKind == 4, false))
                return e;
    }
    return 0;
}

// An unusable expression is an answer, not a failure: the call returns 0 with *pbValid at 0. Error
// codes come back only for bad pointers and for table types without a known key limit.
std::uint32_t JexIsIndexExprValid(JEXHANDLE hTable, const char *pucExpr, std::uint16_t *pbValid)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    if (std::uint32_t e = VukInString(pucExpr, 2)) return e;
    if (std::uint32_t e = VukOut(pbValid, 3)) return e;
    *pbValid = 0;
    std::uint16_t usLimit = 0;
    // The longest key each table type allows. The test below refuses only what exceeds it, so on a
    // CDX table a key of 240 bytes is valid and one of 241 is not.
    switch (t->usTableType) {
    case VUK_TABLE_NTX: usLimit = 256; break;
    case VUK_TABLE_CDX: usLimit = 240; break;
    case VUK_TABLE_JXB: usLimit = 4082; break;
    default: return VUK_INTERNAL_ERROR(5017);
    }
    SHORT_FORMS s(t);
    if (s.Convert(0, pucExpr) != 0) return 0;
    std::uint16_t usLength = 0;
    if (t->TestKeyExpression(s.out[0], &usLength, 400) != 0) return 0;
    if (usLength > usLimit) {
        // Records the reason as the last error but drops the returned code, since the call itself
        // succeeded.
        JexSetLastError(5031, "Key too long.");
        return 0;
    }
    *pbValid = 1;
    return 0;
}

std::uint32_t JexAddCustomKey(JEXHANDLE hIndex) { return VukOrderOf(hIndex)->AddCustomKey(); }

std::uint32_t JexDeleteCustomKey(JEXHANDLE hIndex) { return VukOrderOf(hIndex)->DeleteCustomKey(); }

// ---- full-text orders

std::uint32_t JexCreateFTSIndex(JEXHANDLE hTable, const char *pucFileName, const char *pucTag, const char *pucField,
                                std::uint32_t ulPageSize, std::uint32_t ulMinWordLen, std::uint32_t ulMaxWordLen,
                                std::uint16_t usUseDefaultDelim, const char *pucDelimiters,
                                std::uint16_t usUseDefaultNoise, const char *pucNoiseWords,
                                std::uint16_t usUseDefaultDrop, const char *pucDropChars,
                                std::uint16_t usUseDefaultConditionals, const char *pucConditionalChars,
                                const char *pucReserved1, const char *pucReserved2, std::uint32_t ulOptions)
{
    (void)pucReserved1;
    (void)pucReserved2;
    CTABLE *t = VukTableOrCursorOf(hTable);
    if (std::uint32_t e = CheckFileName(pucFileName)) return e;
    if (ulOptions & ~kFtsAccepted) return VukParameterError(VUK_E_OPTION, 18);
    // Unlike CreateIndex, which passes 0 on, a full-text order gets a concrete page size of 1024
    // when the caller gives none.
    if (ulPageSize == 0) ulPageSize = 1024;
    else if (ulPageSize < 512 || ulPageSize > 8192)
        return JexSetLastError(VUK_E_OPTION, "Parameter 5.  Page size must be 512..8192");
    if (t->usTableType == VUK_TABLE_NTX) return JexSetLastError(5017, "FTS indexes cannot be created with NTX indexes.");
    // These bits are added after the mask test, so they hold whatever the caller passed: full text
    // always, compound on JXB tables, temporary on cursors. The file name test must follow, since
    // it depends on the temporary bit.
    ulOptions |= VUK_CREATE_FULL_TEXT;
    if (t->usTableType == VUK_TABLE_JXB) ulOptions |= VUK_CREATE_COMPOUND;
    if (IsCursor(t)) ulOptions |= VUK_CREATE_TEMPORARY;
    if ((ulOptions & (VUK_CREATE_TEMPORARY | VUK_CREATE_CLOSE_AFTER)) && (!pucFileName || !*pucFileName))
        return JexSetLastError(VUK_E_OPTION, "Index file name must be specified when building a temporary index.");
    std::string tag;
    if (std::uint32_t e = CheckTagName(t, pucTag, true, &tag)) return e;
    if (std::uint32_t e = VukInString(pucField, 4)) return e;
    // The same key limits that JexIsIndexExprValid applies to JXB and CDX tables, because the
    // longest word becomes the key. NTX tables were refused above.
    const std::uint32_t ulLimit = t->usTableType == VUK_TABLE_JXB ? 4082 : 240;
    if (ulMaxWordLen < ulMinWordLen)
        return JexSetLastError(VUK_E_OPTION,
                               "Parameter 6.  Minimum word length must be less than maximum word length.");
    // Reached with a zero maximum only when the minimum is 0 too; a minimum of 3 with a maximum of
    // 0 already failed the test above.
    if (ulMaxWordLen == 0) return JexSetLastError(VUK_E_OPTION, "Parameter 7.  Maximum word length cannot be 0.");
    if (ulMaxWordLen > ulLimit) {
        char ac[80];
        std::snprintf(ac, sizeof ac, "Parameter 7. Maximum word length cannot exceed %u.", unsigned(ulLimit));
        return JexSetLastError(VUK_E_OPTION, ac);
    }
    if (std::uint32_t e = VukInStringOpt(pucDelimiters, 9)) return e;
    // Delimiters must come from somewhere, either the caller or the default list. The noise, drop
    // and conditional lists have no such test and may end up empty.
    if (!usUseDefaultDelim && (!pucDelimiters || !*pucDelimiters))
        return JexSetLastError(VUK_E_OPTION, "Parameter 9.  No delimiters provided.  Either use default delimiters "
                                             "or provide a delimiter list.");
    if (std::uint32_t e = VukInStringOpt(pucNoiseWords, 11)) return e;
    if (std::uint32_t e = VukInStringOpt(pucDropChars, 13)) return e;
    if (std::uint32_t e = VukInStringOpt(pucConditionalChars, 15)) return e;
    std::uint16_t usField = 0;
    if (std::uint32_t e = t->GetFieldNumber(pucField, &usField)) return e;
    // GetFieldNumber is 1-based and Column takes a 0-based number. A column that cannot be found
    // is treated as type 0.
    const CCOLUMN *c = t->Column(std::uint16_t(usField - 1));
    const std::uint16_t ft = c ? c->usFieldType : 0;
    // The first part is a range test, so it also admits every type numbered between CHARACTER and
    // VARCHAR; renumbering the field types would change what is accepted.
    if (!((ft >= VUK_FT_CHARACTER && ft <= VUK_FT_VARCHAR) || ft == VUK_FT_RAW || ft == VUK_FT_CICHARACTER))
        return JexSetLastError(5066, "FTS indexes can only be created on character and BLOB fields.");
    // The built-in lists (a free table has no dictionary to give others).
    VUK_FTS_SETTINGS fts;
    fts.ulMinWord = ulMinWordLen;
    fts.ulMaxWord = ulMaxWordLen;
    // Delimiters, drop and conditional lists are sets of single characters and are joined
    // directly. Noise words need a blank between them, or the caller's last word and the first
    // default word would run together.
    fts.strDelimiters = WithDefault(usUseDefaultDelim, pucDelimiters, VUK_FTS_DEFAULT_DELIMITERS, "");
    fts.strNoise = WithDefault(usUseDefaultNoise, pucNoiseWords, VUK_FTS_DEFAULT_NOISE, " ");
    fts.strDrop = WithDefault(usUseDefaultDrop, pucDropChars, VUK_FTS_DEFAULT_DROP, "");
    fts.strConditional = WithDefault(usUseDefaultConditionals, pucConditionalChars, VUK_FTS_DEFAULT_CONDITIONAL, "");
    SHORT_FORMS s(t);
    if (std::uint32_t e = s.Convert(0, pucField)) return e;
    CINDEX_ORDER *o = nullptr;
    // This export has no handle output, so the order received in o is not passed back. The
    // settings and short forms are locals that last until the call returns.
    return t->CreateIndex(&o, nullptr, pucFileName ? pucFileName : "", pucTag ? tag.c_str() : nullptr, s.out[0],
                          nullptr, nullptr, ulOptions, ulPageSize, &fts);
}

// The checks run from the table's kind to the page size and then to sharing: a cursor is refused
// whatever the size, and a table opened shared is refused last. Size 0 passes and goes on
// unchanged.
std::uint32_t JexReindexFTS(JEXHANDLE hTable, std::uint16_t usPageSize)
{
    CTABLE *t = VukTableOrCursorOf(hTable);
    if (IsCursor(t)) return JexSetLastError(kCursorHere, nullptr);
    if (usPageSize != 0 && (usPageSize < 512 || usPageSize > 8192))
        return JexSetLastError(VUK_E_OPTION, "Parameter 2.  Page size is outside valid range.");
    if (t->bShared) return JexSetLastError(kShared, nullptr);
    return t->ReindexFTS(usPageSize);
}

std::uint32_t JexGetFTSIndexInfo(JEXHANDLE hIndex, std::uint8_t *pucBuf, std::uint32_t *pulBufLen,
                                 std::uint8_t **ppucField, std::uint32_t *pulMinWordLen, std::uint32_t *pulMaxWordLen,
                                 std::uint8_t **ppucDelimiters, std::uint8_t **ppucNoiseWords,
                                 std::uint8_t **ppucDropChars, std::uint8_t **ppucConditionalChars,
                                 std::uint8_t **ppucReserved1, std::uint8_t **ppucReserved2, std::uint32_t *pulOptions)
{
    CINDEX_ORDER *o = VukOrderOf(hIndex);
    if (!(o->ulFlags & VUK_ORDER_CONTENT)) return JexSetLastError(5017, "The index is not a full text search index.");
    // The length must be readable before it is used to test the buffer on the next line, hence
    // this order of checks.
    if (!VukCanRead(pulBufLen, 4)) return VukParameterError(VUK_E_POINTER, 3);
    if (!VukCanWrite(pucBuf, *pulBufLen)) return VukParameterError(VUK_E_POINTER, 2);
    if (!VukCanWrite(pulBufLen, 4)) return VukParameterError(VUK_E_POINTER, 3);
    void *outs[10] = {ppucField,     pulMinWordLen, pulMaxWordLen, ppucDelimiters, ppucNoiseWords,
                      ppucDropChars, ppucConditionalChars, ppucReserved1, ppucReserved2, pulOptions};
    // Text addresses are stored in the caller's words as native pointers.
    const std::size_t sizes[10] = {sizeof(void *), 4, 4, sizeof(void *), sizeof(void *), sizeof(void *),
                                   sizeof(void *), sizeof(void *), sizeof(void *), 4};
    // Null outputs are skipped, so a caller can ask for just some of the values. The outputs start
    // at parameter 4, so index 9, the options, is reported as parameter 13.
    for (unsigned i = 0; i < 10; ++i)
        if (outs[i] && !VukCanWrite(outs[i], sizes[i])) return VukParameterError(VUK_E_POINTER, 4 + i);
    const std::string field = o->pTable->ExpressionShortToLong(o->GetExpression());
    // Slot 0 is empty because the field text is a local string, converted back from the order's
    // short expression; both loops below pick it when the index is 0.
    const std::string *texts[5] = {nullptr, &o->stFts.strDelimiters, &o->stFts.strNoise, &o->stFts.strDrop,
                                   &o->stFts.strConditional};
    std::uint8_t **ppTexts[5] = {ppucField, ppucDelimiters, ppucNoiseWords, ppucDropChars, ppucConditionalChars};
    std::uint32_t ulNeeded = 0;
    // Only requested texts count, each with its terminator. Asking for nothing but a field called
    // "NAME" needs 5 bytes.
    for (int i = 0; i < 5; ++i)
        if (ppTexts[i]) ulNeeded += std::uint32_t((i ? texts[i]->size() : field.size()) + 1);
    // The needed size is stored on failure as well as success, so a caller can retry with a buffer
    // that fits. No other output has been written by then.
    if (*pulBufLen < ulNeeded) {
        *pulBufLen = ulNeeded;
        return JexSetLastError(VUK_E_BUFFER, nullptr);
    }
    *pulBufLen = ulNeeded;
    if (pulMinWordLen) *pulMinWordLen = o->stFts.ulMinWord;
    // The maximum is answered from the key length of the order and not from its stored settings.
    if (pulMaxWordLen) *pulMaxWordLen = o->KeyLength();
    // The mask 0x3E0 keeps the bits 0x20 to 0x200, all of which creation accepts; the order's own
    // full-text flags are then added.
    if (pulOptions) *pulOptions = o->ulFlags & 0x3E0;
    if (pulOptions) *pulOptions |= o->ulFtsFlags;
    std::uint32_t at = 0;
    // Packs the texts one after another in the order they were counted. A field "NOTES" fills
    // bytes 0 to 5 and the next text starts at 6. The stored pointers lead into the caller's
    // buffer and are good only as long as it is.
    for (int i = 0; i < 5; ++i) {
        if (!ppTexts[i]) continue;
        const std::string &s = i ? *texts[i] : field;
        std::memcpy(pucBuf + at, s.c_str(), s.size() + 1);
        *ppTexts[i] = pucBuf + at;
        at += std::uint32_t(s.size() + 1);
    }
    return 0;
}

std::uint32_t JexGetFTSScore(JEXHANDLE hIndex, std::uint32_t ulRecord, const std::uint8_t *pucKey,
                             std::uint16_t usKeyLen, std::uint16_t usDataType, std::uint16_t usSeekType,
                             std::uint32_t *pulScore)
{
    CINDEX_ORDER *o = VukOrderOf(hIndex);
    if (std::uint32_t e = VukOut(pulScore, 7)) return e;
    *pulScore = 0;
    // 0xFFFF is not a length: it asks for the key to be measured up to its terminator. A key of
    // exactly that length can therefore not be passed.
    if (usKeyLen == 0xFFFF) {
        if (!VukCanReadString(reinterpret_cast<const char *>(pucKey), 65534)) return VukParameterError(VUK_E_POINTER, 3);
        usKeyLen = std::uint16_t(std::strlen(reinterpret_cast<const char *>(pucKey)));
    }
    if (!VukCanRead(pucKey, usKeyLen)) return VukParameterError(VUK_E_POINTER, 3);
    if (usDataType != VUK_KEY_RAW && usDataType != VUK_KEY_TEXT && usDataType != VUK_KEY_DOUBLE)
        return VukParameterError(VUK_E_OPTION, 5);
    if (usSeekType != 1 && usSeekType != 2) return VukParameterError(VUK_E_OPTION, 6);
    CTABLE *t = o->pTable;
    // Changes still held for the current record are written before the score is requested; if that
    // fails, no request is sent and the score stays 0.
    if (std::uint32_t e = t->WriteRecord()) return e;
    // Request 101: the word's stored counts for the record (0: every record),
    // as a whole word (1) or a prefix (2).
    VUK_HEADER h(101, t->usServerHandle, 15);
    // The fields fill offsets 3 to 14, which gives the header length of 15. The key bytes follow
    // as the request's data.
    h.U16(3, o->stWire.usIndexHandle);
    h.U16(5, o->stWire.usTag);
    // The caller's 1 or 2 travels as 0 or 1.
    h.U16(7, std::uint16_t(usSeekType - 1));
    h.U16(9, usKeyLen);
    h.U32(11, ulRecord);
    // The answer is two 32-bit words, and the score is the second one, at offset 4.
    std::uint8_t r[8] = {};
    if (std::uint32_t e = VukSendHeader(t->pConnection, "vqGetFTSScore", h, r, 8, pucKey, usKeyLen)) return e;
    *pulScore = plat::GetU32(r + 4);
    return 0;
}

} // namespace jexapi
