/*
 * Manages the tags of a compound index file through its directory, an ordinary order whose keys
 * are tag names and whose record numbers are the positions of the tags' headers. A caller
 * describes that directory as a CIDX_ORDER, and the reading functions walk its leaf chain to count
 * tags, load their headers or find a name. A loaded tag can then be turned into an order of its
 * own. Adding and deleting go through the key functions of the same directory order, while
 * separate helpers write headers, the file counter and rebuilt right links.
 */
#include "index/cdx_tags.h"

#include <cctype>
#include <cstring>

#include "client/error_codes.h"
#include "platform/byteorder.h"

#include <strings.h>

namespace {

// An upper bound for loop checks rather than an exact count: a 2048-byte file with 512-byte pages
// gives 4 + 1 = 5.
std::uint64_t PageCount(const CIDX_ORDER &o) { return o.pStore->Size() / o.pStore->PageSize() + 1; }

// Calls fn(leaf) for each leaf of the directory from the left, checking the
// back links and bounding the walk by the number of pages in the file.
template <class FN>
INTERNAL_ERROR WalkLeaves(CIDX_ORDER *pstDir, FN fn)
{
    CIDX_PATH path;
    std::uint32_t ulRec = 0;
    INTERNAL_ERROR e = CidxGoTop(pstDir, &path, &ulRec);
    if (e) return e;
    if (path.sDepth < 0) return 0;   // no tags
    std::uint32_t ulPage = path.Leaf().ulPage, ulPrev = CIDX_NO_PAGE;
    for (std::uint64_t n = 0; ulPage != CIDX_NO_PAGE; ++n) {
        // A damaged chain may lead back into itself; more steps than the file has pages proves a
        // cycle, and the walk ends with a links error instead of running forever.
        if (n > PageCount(*pstDir)) return CidxLogged(*pstDir, CIDX_ERR_LINKS);
        const CIDX_LEAF *pLeaf;
        if ((e = CidxReadLeaf(pstDir, ulPage, &pLeaf)) != 0) return e;
        if (ulPrev != CIDX_NO_PAGE && pLeaf->ulLeft != ulPrev) return CidxLogged(*pstDir, CIDX_ERR_LINKS);
        bool bStop = false;
        if ((e = fn(*pLeaf, ulPage, &bStop)) != 0 || bStop) return e;
        ulPrev = ulPage;
        // The callback may read pages itself, as CdxGetTagName does, so the leaf is fetched again
        // before its right link is followed.
        if ((e = CidxReadLeaf(pstDir, ulPage, &pLeaf)) != 0) return e;
        ulPage = pLeaf->ulRight;
    }
    return 0;
}

} // namespace

// The directory is read with a blank pad because PaddedName fills tag names with blanks; both
// sides must agree for a name to be found.
void CdxDirectoryOrder(CIDX_STORE *pStore, const CIDX_HEADER_INFO &stFile, bool bJxk, const char *pszName,
                       CIDX_ORDER *o)
{
    *o = CIDX_ORDER{};
    o->pStore = pStore;
    o->pszName = pszName;
    o->ulRoot = stFile.ulRoot;
    o->ulFreeHead = stFile.ulFreeHead;
    o->ulKeyLength = stFile.ulKeyLength;
    o->ulFlags = stFile.ulFlags;
    o->ucBinary = bJxk ? 1 : 0;
    o->ucPad = ' ';
    o->bJxk = bJxk;
}

// The count is capped at 0xFFFF, and it is stored even when the walk fails, so it means something
// only when 0 is returned.
INTERNAL_ERROR CdxCountTags(CIDX_ORDER *pstDir, std::uint32_t *pulCount)
{
    std::uint64_t ullCount = 0;
    INTERNAL_ERROR e = WalkLeaves(pstDir, [&](const CIDX_LEAF &l, std::uint32_t, bool *) {
        ullCount += l.Count();
        return INTERNAL_ERROR(0);
    });
    *pulCount = ullCount > 0xFFFF ? 0xFFFF : std::uint32_t(ullCount);
    return e;
}

INTERNAL_ERROR CdxReadHeaderAt(CIDX_STORE *pStore, std::uint32_t ulPos, std::uint8_t *pucHeader)
{
    const std::uint32_t ulPage = pStore->PageSize();
    std::vector<std::uint8_t> v(ulPage);
    for (std::uint32_t ulDone = 0; ulDone < CIDX_HEADER_SIZE; ulDone += ulPage) {
        // The second half of a header lies one page further on: with 512-byte pages that is
        // position + 1 in a store addressed by page numbers, position + 512 in one addressed by
        // bytes. A page of 1024 bytes or more needs a single pass.
        const std::uint32_t ulStep = pStore->PageNumbers() ? ulDone / ulPage : ulDone;
        INTERNAL_ERROR e = pStore->ReadPage(ulPos + ulStep, v.data());
        if (e) return e;
        std::memcpy(pucHeader + ulDone, v.data(), ulPage < CIDX_HEADER_SIZE - ulDone ? ulPage : CIDX_HEADER_SIZE - ulDone);
    }
    return 0;
}

// Tags come out in directory key order. The list is all or nothing: one unreadable or invalid
// header empties it and the error is logged.
INTERNAL_ERROR CdxLoadTags(CIDX_ORDER *pstDir, bool bJxk, std::vector<CDX_TAG> *pvTags)
{
    pvTags->clear();
    std::uint32_t ulCount = 0;
    INTERNAL_ERROR e = CdxCountTags(pstDir, &ulCount);
    if (e) return e;
    // Checked before positions are collected, so a damaged directory cannot make the lists grow
    // without limit.
    if (ulCount > CDX_MAX_TAGS) return CidxLogged(*pstDir, CDX_ERR_TOO_MANY_TAGS);
    std::vector<std::uint32_t> vPositions;
    e = WalkLeaves(pstDir, [&](const CIDX_LEAF &l, std::uint32_t, bool *) {
        vPositions.insert(vPositions.end(), l.vRecnos.begin(), l.vRecnos.end());
        return INTERNAL_ERROR(0);
    });
    if (e) return e;
    std::uint8_t aucHeader[CIDX_HEADER_SIZE];
    for (std::uint32_t ulPos : vPositions) {
        CDX_TAG t;
        t.ulHeaderPos = ulPos;
        e = CdxReadHeaderAt(pstDir->pStore, ulPos, aucHeader);
        if (e == CIDX_ERR_CORRUPT) e = bJxk ? JXK_ERR_CORRUPT : CIDX_ERR_CORRUPT;
        if (e == 0)
            e = CidxCheckTagHeader(aucHeader, pstDir->pStore->Size(), bJxk, pstDir->pStore->PageSize(), &t.stHeader);
        if (e) {
            pvTags->clear();
            return CidxLogged(*pstDir, e);
        }
        const char *pszPool = reinterpret_cast<const char *>(aucHeader + CIDX_HOFS_POOL);
        t.strKeyExpr.assign(pszPool, strnlen(pszPool, CIDX_POOL_SIZE));
        // The pool starts with the key expression; this offset, relative to the pool, is where the
        // FOR expression starts. An offset outside the pool leaves strForExpr empty, and strnlen
        // keeps both reads within the pool when a terminator is absent.
        const std::uint32_t ulKeyPool = plat::GetU16(aucHeader + CIDX_HOFS_KEY_POOL);
        if ((t.stHeader.ulFlags & CIDX_OPT_FOR) && ulKeyPool < CIDX_POOL_SIZE)
            t.strForExpr.assign(pszPool + ulKeyPool, strnlen(pszPool + ulKeyPool, CIDX_POOL_SIZE - ulKeyPool));
        pvTags->push_back(std::move(t));
    }
    return 0;
}

// Searches by header position, since the directory is ordered by name, so the leaves are scanned
// from the left. The result has the full key length, including any trailing NULs. A position not
// found returns ERR_BAD_TAG_NUMBER without logging.
INTERNAL_ERROR CdxGetTagName(CIDX_ORDER *pstDir, std::uint32_t ulHeaderPos, std::string *pstrName)
{
    bool bFound = false;
    const std::uint32_t kl = pstDir->ulKeyLength;
    std::vector<std::uint8_t> vPage(pstDir->pStore->PageSize());
    INTERNAL_ERROR e = WalkLeaves(pstDir, [&](const CIDX_LEAF &l, std::uint32_t ulPage, bool *pbStop) {
        for (std::uint32_t i = 0; i < l.Count(); ++i) {
            if (l.vRecnos[i] != ulHeaderPos) continue;
            // Expanded again with NUL as the pad, as clients see the name.
            INTERNAL_ERROR e2 = CidxReadRaw(pstDir, ulPage, vPage.data());
            if (e2) return e2;
            CIDX_LEAF raw;
            if ((e2 = CidxDecodeLeaf(vPage.data(), pstDir->pStore->PageSize(), kl, 0, &raw)) != 0)
                return CidxLogged(*pstDir, e2);
            pstrName->assign(reinterpret_cast<const char *>(raw.Key(i)), kl);
            bFound = true;
            *pbStop = true;
            break;
        }
        return INTERNAL_ERROR(0);
    });
    if (e) return e;
    if (!bFound) return ERR_BAD_TAG_NUMBER;
    return 0;
}

void CdxTagOrder(CIDX_STORE *pStore, const CDX_TAG &t, bool bJxk, std::uint8_t ucAnsi, std::uint8_t ucPad,
                 const char *pszName, CIDX_ORDER *o)
{
    *o = CIDX_ORDER{};
    o->pStore = pStore;
    o->pszName = pszName;
    o->ulRoot = t.stHeader.ulRoot;
    o->ulFreeHead = t.stHeader.ulFreeHead;
    o->ulKeyLength = t.stHeader.ulKeyLength;
    o->ulFlags = t.stHeader.ulFlags;
    o->ucDescending = t.stHeader.ucDescending;
    o->ucBinary = bJxk ? 1 : 0;
    o->ucAnsi = ucAnsi;
    // JXK keeps the pad character in each tag's header; for other files the caller has to supply
    // it.
    o->ucPad = bJxk ? t.stHeader.ucPad : ucPad;
    o->bJxk = bJxk;
    o->bOccurrences = (t.stHeader.ulFlags & CIDX_OPT_CONTENT) != 0;
}

// Going to the last key yields the rightmost page of every level, which is the starting point
// CdxRelinkLevels needs.
INTERNAL_ERROR CdxRepairOrderLinks(CIDX_ORDER *o)
{
    CIDX_PATH path;
    std::uint32_t ulRec;
    const INTERNAL_ERROR e = CidxGoBottom(o, &path, &ulRec);
    return e ? e : CdxRelinkLevels(o, path);
}

// Goes leftwards along each level and gives every page the one just visited as its right sibling.
// For pages A, B, C it starts at C with no right link, then sets B to C and A to B. The left links
// must be intact and the path must be the rightmost one. The root at depth 0 has no siblings and
// is skipped.
INTERNAL_ERROR CdxRelinkLevels(CIDX_ORDER *o, const CIDX_PATH &path)
{
    if (path.sDepth < 1) return 0;
    INTERNAL_ERROR e = 0;
    std::vector<std::uint8_t> v(o->pStore->PageSize());
    for (std::int32_t d = path.sDepth; d >= 1; --d) {
        std::uint32_t ulPage = path.ast[d].ulPage, ulRight = CIDX_NO_PAGE;
        for (std::uint64_t n = 0; ulPage != CIDX_NO_PAGE; ++n) {
            if (n > PageCount(*o)) return CidxLogged(*o, CIDX_ERR_LINKS);
            if ((e = CidxReadRaw(o, ulPage, v.data())) != 0) return e;
            plat::PutU32(v.data() + CIDX_OFS_RIGHT, ulRight);
            CidxDropCache(o);
            if ((e = o->pStore->WritePage(ulPage, v.data())) != 0) return e;
            ulRight = ulPage;
            ulPage = plat::GetU32(v.data() + CIDX_OFS_LEFT);
        }
    }
    return 0;
}

// Any part of the page beyond the header is written as zeros, so the page must hold nothing else.
INTERNAL_ERROR CdxWriteHeaderAt(CIDX_STORE *s, std::uint32_t ulHeaderPos, const std::uint8_t *pucHeader)
{
    const std::uint32_t ulPage = s->PageSize();
    std::vector<std::uint8_t> v(ulPage, 0);
    for (std::uint32_t ulDone = 0; ulDone < CIDX_HEADER_SIZE; ulDone += ulPage) {
        std::memset(v.data(), 0, ulPage);
        std::memcpy(v.data(), pucHeader + ulDone, ulPage < CIDX_HEADER_SIZE - ulDone ? ulPage : CIDX_HEADER_SIZE - ulDone);
        const std::uint32_t ulPos = ulHeaderPos + (s->PageNumbers() ? ulDone / ulPage : ulDone);
        if (const INTERNAL_ERROR e = s->WritePage(ulPos, v.data())) return e;
    }
    return 0;
}

// Reads the page first and patches only the root, the free head and, for a JXK tag, the counter;
// the remaining header fields keep their stored values.
INTERNAL_ERROR CdxWriteOrderHeader(CIDX_ORDER *o, std::uint32_t ulHeaderPos, bool bJxkTag, std::uint16_t usTagCounter)
{
    std::vector<std::uint8_t> v(o->pStore->PageSize());
    INTERNAL_ERROR e = o->pStore->ReadPage(ulHeaderPos, v.data());
    if (e) return e == CIDX_ERR_CORRUPT ? CidxLogged(*o, e) : e;
    plat::PutU32(v.data() + CIDX_HOFS_ROOT, o->ulRoot);
    plat::PutU32(v.data() + CIDX_HOFS_FREE, o->ulFreeHead);
    if (bJxkTag) plat::PutU32(v.data() + CIDX_HOFS_COUNTER, usTagCounter);
    o->bFreeHeadChanged = false;
    return o->pStore->WritePage(ulHeaderPos, v.data());
}

INTERNAL_ERROR CdxWriteFileCounter(CIDX_STORE *pStore, std::uint8_t ucLockScheme, std::uint16_t usCounter)
{
    std::vector<std::uint8_t> v(pStore->PageSize());
    INTERNAL_ERROR e = pStore->ReadPage(0, v.data());
    if (e) return e;
    CidxPutCounter(v.data(), ucLockScheme, usCounter);
    return pStore->WritePage(0, v.data());
}

// Compares without regard to case. For "DATA.CDX" the base is 4 characters: "data.dbf" matches
// because a dot follows them, "database.dbf" does not because a letter does.
bool CdxIsStructuralName(const char *pszIndexPath, const char *pszTablePath)
{
    const std::size_t n = std::strlen(pszIndexPath);
    if (n < 5 || strcasecmp(pszIndexPath + n - 3, "CDX") != 0) return false;
    const std::size_t ulBase = n - 4;
    if (std::strlen(pszTablePath) < ulBase || strncasecmp(pszIndexPath, pszTablePath, ulBase) != 0) return false;
    const char c = pszTablePath[ulBase];
    return c == '\0' || c == '.';
}

namespace {

// Names longer than the key are cut, shorter ones filled with blanks. Adding and deleting both
// build their key here, so the same name gives the same bytes.
std::vector<std::uint8_t> PaddedName(const CIDX_ORDER &dir, const char *pszName)
{
    std::vector<std::uint8_t> v(dir.ulKeyLength, ' ');
    const std::size_t n = strnlen(pszName, dir.ulKeyLength);
    std::memcpy(v.data(), pszName, n);
    return v;
}

} // namespace

INTERNAL_ERROR CdxAddTag(CIDX_ORDER *pstDir, const char *pszName, std::uint8_t *pucHeader, std::uint32_t *pulHeaderPos,
                         std::uint32_t *pulRoot)
{
    CIDX_STORE *s = pstDir->pStore;
    const std::uint32_t ulPage = s->PageSize();
    // New pages go at the end of the file, so its size must be a whole number of pages for their
    // positions to be aligned.
    if (s->Size() % ulPage != 0) return CidxLogged(*pstDir, CIDX_ERR_CORRUPT);
    // The header takes two 512-byte pages, or one larger page.
    std::uint32_t ulHeaderPos = 0, ulNext = 0;
    INTERNAL_ERROR e = s->AppendPage(&ulHeaderPos);
    if (e) return e;
    if (ulPage < CIDX_HEADER_SIZE && (e = s->AppendPage(&ulNext)) != 0) return e;
    std::uint32_t ulRoot = 0;
    if ((e = s->AppendPage(&ulRoot)) != 0) return e;
    // The caller's header image is changed here, so it matches what is written to the file.
    plat::PutU32(pucHeader + CIDX_HOFS_ROOT, ulRoot);
    plat::PutU32(pucHeader + CIDX_HOFS_FREE, 0);
    if ((e = CdxWriteHeaderAt(s, ulHeaderPos, pucHeader)) != 0) return e;
    CIDX_ORDER root;
    root.pStore = s;
    root.pszName = pstDir->pszName;
    root.ulKeyLength = plat::GetU16(pucHeader + CIDX_HOFS_KEY_LENGTH);
    if ((e = CidxWriteEmptyRoot(&root, ulRoot)) != 0) return e;
    const std::vector<std::uint8_t> vName = PaddedName(*pstDir, pszName);
    bool bAdded = false;
    // The directory key comes last: if an earlier step fails, no entry points to an unfinished
    // header or root, though pages already appended remain in the file.
    if ((e = CidxInsertKey(pstDir, vName.data(), ulHeaderPos, 0, &bAdded)) != 0) return e;
    *pulHeaderPos = ulHeaderPos;
    *pulRoot = ulRoot;
    return 0;
}

// The key is identified by name and header position together; pbDeleted reports the outcome
// separately from the error code.
INTERNAL_ERROR CdxDeleteTag(CIDX_ORDER *pstDir, const char *pszName, std::uint32_t ulHeaderPos, bool *pbDeleted)
{
    const std::vector<std::uint8_t> vName = PaddedName(*pstDir, pszName);
    return CidxDeleteKey(pstDir, vName.data(), ulHeaderPos, pbDeleted);
}
