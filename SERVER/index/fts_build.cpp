// Content-order builds (fts_build.h).
#include "index/fts_build.h"

#include <cstring>

#include "client/error_codes.h"
#include "index/cdx_tags.h"
#include "index/compact_format.h"
#include "index/compact_store.h"
#include "index/fts_maint.h"
#include "index/index_file.h"
#include "index/index_sort.h"
#include "index/index_tables.h"
#include "index/fts_index.h"
#include "platform/byteorder.h"
#include "runtime/server_tables.h"
#include "table/charset.h"
#include "table/table_tables.h"
#include "table/table_util.h"

namespace {

// The NUL-terminated texts from ulAt on, in turn; false when one runs past the data.
bool Texts(const std::uint8_t *d, std::uint32_t n, std::uint32_t ulAt, const std::vector<std::string *> &outs)
{
    for (std::string *o : outs) {
        // The test on ulAt comes first because ulAt may equal n after a text that ends the data,
        // and the length n - ulAt must not be zero or wrap. With the bytes A, B, 0, C, 0 the first
        // text ends at 2 and the next starts at 3.
        const void *z = ulAt < n ? std::memchr(d + ulAt, 0, n - ulAt) : nullptr;
        if (!z) return false;
        const std::uint32_t ulEnd = std::uint32_t(static_cast<const std::uint8_t *>(z) - d);
        o->assign(reinterpret_cast<const char *>(d + ulAt), ulEnd - ulAt);
        ulAt = ulEnd + 1;
    }
    return true;
}

// JXK files holding a content tag carry at least this version.
constexpr std::uint32_t kJxkContentVersion = 3;

} // namespace

// Runs before FtsBuildBegin, which builds the descriptor from the options set here. The maximum
// word length is not in the request's texts and stays at its default until then.
INTERNAL_ERROR FtsBuildDecode(std::uint32_t ulConnection, const std::uint8_t *h, const std::uint8_t *d,
                              std::uint32_t n, std::uint32_t ulAt, bool bFor, bool bWhile, std::string *pstrFor,
                              std::string *pstrWhile, FTS_BUILD *pst)
{
    FTS_OPTIONS &o = pst->stOptions;
    o = FTS_OPTIONS{};
    o.ulVersion = 1;
    o.ulFlags = FtsFlagsFromRequest(plat::GetU16(h + 8));
    o.ulMinWordLength = plat::GetU16(h + 10);
    // The key expression is read just to step over it; the caller passes the field to
    // FtsBuildBegin itself.
    std::string key;
    pstrFor->clear();
    pstrWhile->clear();
    // The order of this list is the order of the texts in the data. A condition is listed when its
    // flag says it was sent; otherwise its string stays empty.
    std::vector<std::string *> texts = {&key, &o.strDelimiters, &o.strNoise, &o.strDrop, &o.strConditional};
    if (bFor) texts.push_back(pstrFor);
    if (bWhile) texts.push_back(pstrWhile);
    if (!d || !Texts(d, n, ulAt, texts)) return TblLogged(ERR_BAD_DATA_POINTER, ulConnection);
    return 0;
}

INTERNAL_ERROR FtsBuildBegin(std::uint32_t ulConnection, std::uint32_t ulWorkArea, std::uint8_t ucKind,
                             const std::string &strField, std::uint32_t ulKeyLength, std::uint8_t *pucPad,
                             FTS_BUILD *pst)
{
    if (ucKind != INDEX_TYPE_CDX && ucKind != INDEX_TYPE_CIDX && ucKind != INDEX_TYPE_JXK)
        return TblLogged(INDEX_BAD_TYPE, ulConnection, strField.c_str());
    // The key length also sizes the sort record and limits the words, so it is checked before
    // anything is derived from it.
    if (ulKeyLength == 0 || ulKeyLength > FTS_MAX_KEY) return TblLogged(FTS_ERR_INTERNAL, ulConnection, strField.c_str());
    const WORK_AREA &w = gpstWorkAreaTable[ulWorkArea];
    const OPEN_TABLE &t = gpstFileTable[w.ulOpenTable];
    if (const INTERNAL_ERROR e = FtsFieldNumber(t, strField.c_str(), &pst->lField, ulConnection)) return e;
    // Has to be set before the descriptor is made, since FtsArgsFromOptions takes the limits from
    // the options.
    pst->stOptions.ulMaxWordLength = ulKeyLength;
    if (const INTERNAL_ERROR e = FtsCreateDescriptor(FtsArgsFromOptions(pst->stOptions, w.ucAnsi, pst->lField),
                                                     &pst->stDescriptor, ulConnection))
        return e;
    pst->bMapped = t.ucTableType == TBL_TYPE_JXB;
    // The pad kept for FtsWordKeyBytes is the plain blank, handed over together with bMapped,
    // while the caller gets the pad as it stands in the finished keys.
    pst->ucPad = ' ';
    *pucPad = pst->bMapped ? IntrnGetTables(true).pucWeights[0x20] : ' ';
    // Four bytes more than the key for the record number: a key length of 10 gives items of 14
    // bytes.
    pst->vItem.assign(ulKeyLength + 4, 0);
    FtsInitWordList(&pst->stWords);
    return 0;
}

// The key length must be the one FtsBuildBegin was given, because vItem was sized from it and is
// reused for each word.
INTERNAL_ERROR FtsBuildAddRecord(std::uint32_t ulConnection, std::uint32_t ulWorkArea, const std::uint8_t *pucRecord,
                                 std::uint32_t ulRecord, std::uint32_t kl, SORT_CONTROL *pstSort, FTS_BUILD *pst,
                                 std::uint32_t *pulKeys)
{
    FTS_WORDLIST &l = pst->stWords;
    if (const INTERNAL_ERROR e = FtsReadFieldText(ulConnection, ulWorkArea, ulRecord, pst->lField, pucRecord, &l))
        return e;
    if (const INTERNAL_ERROR e = FtsSplitWords(true, true, true, pst->stDescriptor, &l)) return e;
    std::uint8_t *item = pst->vItem.data();
    for (const std::string_view &word : l.vWords) {
        FtsWordKeyBytes(kl, pst->ucPad, pst->bMapped, word, item);
        std::memcpy(item + kl, &ulRecord, 4);
        if (const INTERNAL_ERROR e = SortAdd(pstSort, item)) return e;
        // Counts sort records, not distinct keys: a word passed on twice for one record adds two
        // here and becomes one key with a count of 2 in the merge.
        ++*pulKeys;
    }
    return 0;
}

INTERNAL_ERROR FtsBuildWriteOptions(std::uint32_t ulConnection, const FTS_BUILD &st, CIDX_FILE_STORE *pStore,
                                    bool bJxk, std::uint8_t *pucHeader)
{
    if (const INTERNAL_ERROR e = pStore->Refresh()) return e;
    const std::vector<std::uint8_t> block = FtsFormatOptionsBlock(st.stOptions);
    const std::uint32_t ps = pStore->PageSize();
    std::vector<std::uint8_t> page(ps);
    std::uint32_t ulFirst = 0;
    // With pages of 512 bytes a block of 1300 takes three pages, the last holding 276 bytes of it
    // and zeros. JXK positions count pages, so the second page must be first + 1; elsewhere they
    // count bytes and it must be first + 512.
    for (std::size_t at = 0; at < block.size(); at += ps) {
        std::uint32_t ulPos = 0;
        if (const INTERNAL_ERROR e = pStore->AppendPage(&ulPos)) return e;
        if (at == 0) ulFirst = ulPos;
        // The block's pages follow each other: a reader takes it in one piece.
        else if (ulPos != ulFirst + (bJxk ? at / ps : at)) return TblLogged(FTS_ERR_INTERNAL, ulConnection);
        std::fill(page.begin(), page.end(), 0);
        std::memcpy(page.data(), block.data() + at, std::min<std::size_t>(ps, block.size() - at));
        if (const INTERNAL_ERROR e = pStore->WritePage(ulPos, page.data())) return e;
    }
    // The order's header is changed in memory alone, and its flags are added with OR so that those
    // already set stay.
    pucHeader[CIDX_HOFS_OPTIONS] |= CIDX_OPT_EXTENDED;
    const std::uint32_t ulExt = bJxk ? JXK_HOFS_EXT_OPTIONS : CDX_HOFS_EXT_OPTIONS;
    plat::PutU32(pucHeader + ulExt, plat::GetU32(pucHeader + ulExt) | CIDX_OPT_CONTENT);
    plat::PutU32(pucHeader + (bJxk ? JXK_HOFS_FTS_POS : CDX_HOFS_FTS_POS), ulFirst);
    if (bJxk) {
        std::fill(page.begin(), page.end(), 0);
        if (const INTERNAL_ERROR e = pStore->ReadPage(0, page.data())) return e;
        // The version is raised and never lowered, so a file already at a higher one keeps it and
        // page 0 is not written.
        if (plat::GetU32(page.data() + CIDX_HOFS_COUNTER) < kJxkContentVersion) {
            plat::PutU32(page.data() + CIDX_HOFS_COUNTER, kJxkContentVersion);
            if (const INTERNAL_ERROR e = pStore->WritePage(0, page.data())) return e;
        }
    }
    return 0;
}
