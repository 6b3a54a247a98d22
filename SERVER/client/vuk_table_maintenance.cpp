// Pack, zap and the rebuild of a table's index files: the server removes
// the records, the engine empties every compound file it keeps orders in
// and has the server build each order again over what is left.
#include <cstring>
#include <vector>

#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "client/vuk_index.h"
#include "client/vuk_index_create.h"
#include "client/vuk_order.h"
#include "client/vuk_requests.h"
#include "client/vuk_table.h"
#include "client/vuk_utility.h"
#include "dictionary/cdiction.h"
#include "dictionary/dd_indexes.h"
#include "dictionary/dd_rights.h"
#include "dictionary/dd_tables.h"
#include "platform/byteorder.h"

namespace {

// Removes records from a table as a whole and rebuilds its orders afterwards. Pack and Zap run
// their checks, send one request through PackOrZap, take the new record count from the returned
// header and then call Reindex, because the old index entries no longer fit the records. Reindex
// does its refusals first, then walks indexOrders, empties each compound file once and has each
// order built again in its slot. ReindexFTS and RecallAllRecords are built on top of Reindex and
// Pack. An error ends the sequence where it occurs, so the order of the steps decides what state
// is left behind.
constexpr std::uint32_t kHeaderReply = 400;
constexpr std::uint32_t kCompoundHeader = 1024;

// Request 4 or 5: the new header comes back; the record count is in it.
std::uint32_t PackOrZap(CTABLE &t, std::uint8_t ucCode, const char *pszName)
{
    // An in-memory table has no server request to send: zap has its own path, pack is refused.
    if (t.bInMemory) return ucCode == 5 ? t.MemVqZap() : CTABLE::MemRefuse(pszName);
    VUK_HEADER h(ucCode, t.usServerHandle, 3);
    std::uint8_t r[4];
    std::vector<std::uint8_t> hdr(kHeaderReply);
    std::uint32_t ulGot = 0;
    if (std::uint32_t e = VukSendHeader(t.pConnection, pszName, h, r, 4, nullptr, 0, hdr.data(),
                                        std::uint32_t(hdr.size()), &ulGot))
        return e;
    const bool bJxb = t.usTableType == VUK_TABLE_JXB;
    // The count is read only if the reply reaches its end: at offset 24 it needs 28 bytes, at
    // offset 4 it needs 8. A shorter reply leaves the old count in place.
    if (ulGot >= (bJxb ? 28u : 8u)) t.ulRecordCount = plat::GetU32(hdr.data() + (bJxb ? 24 : 4));
    if (bJxb) t.ulSecondCount = 0;
    // Records held here are of the old numbering.
    t.DiscardReadAhead();
    // Cached records are filed under numbers from before the change, and keeping them could show a
    // removed record.
    if (t.pRecordCache) t.pRecordCache->Clear();
    t.bGoTopNoted = false;
    return 0;
}

std::uint32_t FlushIndex(CTABLE &t, const CINDEX_FILE &f)
{
    VUK_HEADER h(37, t.usServerHandle, 5);
    h.U16(3, f.usServerHandle);
    std::uint8_t r[4];
    return VukSendHeader(t.pConnection, "vqFlushIndex", h, r, 4);
}

std::uint32_t WriteIndexHeader(CTABLE &t, const CINDEX_FILE &f, const std::vector<std::uint8_t> &bytes)
{
    VUK_HEADER h(16, t.usServerHandle, 6);
    h.U16(3, f.usServerHandle);
    std::uint8_t r[4];
    return VukSendHeader(t.pConnection, "vqWriteIndexHeader", h, r, 4, bytes.data(), std::uint32_t(bytes.size()));
}

std::uint32_t WriteIndexPage(CTABLE &t, const CINDEX_FILE &f, std::uint32_t ulOffset,
                             const std::vector<std::uint8_t> &bytes)
{
    VUK_HEADER h(18, t.usServerHandle, 10);
    h.U16(3, f.usServerHandle);
    h.U32(5, ulOffset);
    std::uint8_t r[4];
    return VukSendHeader(t.pConnection, "vqWriteIndexPage", h, r, 4, bytes.data(), std::uint32_t(bytes.size()));
}

// An empty compound file: its header and the root leaf of its tags.
std::uint32_t EmptyCompoundFile(CTABLE &t, const CINDEX_FILE &f, std::uint32_t ulCollation)
{
    // The buffers start zeroed, so each byte not set below goes out as zero.
    std::vector<std::uint8_t> hdr(kCompoundHeader, 0);
    std::uint8_t *h = hdr.data();
    if (f.ucKind == VUK_INDEX_JXK) {
        const std::uint32_t ulPage = f.ulPageSize ? f.ulPageSize : 512;
        // The 1024-byte header fills pages 0 and 1 when pages are 512 bytes, which puts the root
        // at page 2. With 1024 bytes or more it fits in page 0 and the root is page 1.
        const std::uint32_t ulRoot = ulPage == 512 ? 2 : 1;
        plat::PutU32(h + 0, ulRoot);
        plat::PutU32(h + 8, ulPage == 512 ? 1 : 2);
        plat::PutU16(h + 12, 128);
        h[14] = 0x60;
        h[15] = 0x20;
        plat::PutU16(h + 16, 1024);
        plat::PutU16(h + 18, std::uint16_t(ulPage));
        plat::PutU32(h + 20, ulCollation);
        plat::PutU16(h + 506, 1);
        plat::PutU16(h + 510, 1);
        std::vector<std::uint8_t> leaf(ulPage, 0);
        std::uint8_t *p = leaf.data();
        plat::PutU16(p + 0, 3);
        plat::PutU32(p + 4, 0xFFFFFFFFu);
        plat::PutU32(p + 8, 0xFFFFFFFFu);
        // The space left after the leaf's 24 leading bytes; a 512-byte page gives 488, the
        // constant used in the other layout below.
        plat::PutU16(p + 12, std::uint16_t(ulPage - 24));
        plat::PutU32(p + 14, 0xFFFFFFFFu);
        // The values from offset 14 to 23 belong together: the masks are 32, 8 and 8 bits wide,
        // the same widths stand in p[20] to p[22], and their sum of 48 bits is the 6 bytes in
        // p[23]. Change one and the others must follow.
        p[18] = 255;
        p[19] = 255;
        p[20] = 32;
        p[21] = 8;
        p[22] = 8;
        p[23] = 6;
        if (std::uint32_t e = WriteIndexHeader(t, f, hdr)) return e;
        // JXK pages are addressed by number.
        return WriteIndexPage(t, f, ulRoot, leaf);
    }
    // Here the root is addressed by byte offset, not by page number, so the same 1024 serves as
    // header size, root pointer and write offset.
    plat::PutU32(h + 0, kCompoundHeader);
    plat::PutU16(h + 12, 10);
    h[14] = 0xE0;
    plat::PutU16(h + 504, 1);
    plat::PutU16(h + 506, 1);
    plat::PutU16(h + 510, 1);
    std::vector<std::uint8_t> leaf(512, 0);
    std::uint8_t *p = leaf.data();
    plat::PutU16(p + 0, 3);
    plat::PutU32(p + 4, 0xFFFFFFFFu);
    plat::PutU32(p + 8, 0xFFFFFFFFu);
    plat::PutU16(p + 12, 488);
    plat::PutU32(p + 14, 0x00FFFFFFu);
    // The same agreement with narrower fields: 24, 4 and 4 bits make 32, the 4 bytes in p[23], and
    // the masks 0x00FFFFFF and 15 have just those widths.
    p[18] = 15;
    p[19] = 15;
    p[20] = 24;
    p[21] = 4;
    p[22] = 4;
    p[23] = 4;
    if (std::uint32_t e = WriteIndexHeader(t, f, hdr)) return e;
    return WriteIndexPage(t, f, kCompoundHeader, leaf);
}

// The dictionary of a table opened through one, else none.
CDICTIONARY *DictionaryOf(const CTABLE &t)
{
    // pvDictionary is untyped, so the cast relies on the connection storing a CDICTIONARY there.
    // Callers must handle a null result.
    return t.ulDictionaryId && t.pConnection ? static_cast<CDICTIONARY *>(t.pConnection->pvDictionary) : nullptr;
}

// A table's dictionary properties are addressed by its object id in the
// name's place and the property number negated.
const char *ById(std::uint32_t ulId) { return reinterpret_cast<const char *>(std::uintptr_t(ulId)); }
// The negative number wraps into 16 bits: 5 becomes 65531.
std::uint16_t Negated(std::uint16_t usId) { return std::uint16_t(-std::int16_t(usId)); }

} // namespace

// Gives code outside this unit access to the layout above, which is otherwise local to it.
std::uint32_t VukWriteEmptyCompoundFile(CTABLE &t, const CINDEX_FILE &f, std::uint32_t ulCollation)
{
    return EmptyCompoundFile(t, f, ulCollation);
}

// Builds the orders again, for pOnly's file or for all files when it is null. A page size of 0
// keeps the present sizes; another value is brought into 512 to 8192, so 100 becomes 512 and 10000
// becomes 8192. The refusals come before the first file is emptied, so a refused call leaves the
// index files as they were.
std::uint32_t CTABLE::Reindex(std::uint32_t ulPageSize, CINDEX_FILE *pOnly)
{
    if (ulPageSize && ulPageSize < 512) ulPageSize = 512;
    if (ulPageSize > 8192) ulPageSize = 8192;
    CDICTIONARY *pDict = DictionaryOf(*this);
    if (usTableType == VUK_TABLE_JXB && ulPageSize && pDict) {
        // Without the right to change the table its files keep their page size.
        std::uint32_t ulMissing = DD_RIGHT_ALTER;
        // The variable carries the wanted right in and whatever is missing out.
        if (std::uint32_t e = pDict->CheckRights(ulDictionaryId, &ulMissing)) return e;
        if (ulMissing)
            for (CINDEX_ORDER *o : indexOrders)
                if ((!pOnly || o->pFile == pOnly) && o->pFile && o->pFile->ulPageSize != ulPageSize)
                    return JexSetLastError(5054, "Cannot reindex a database table with an index page size other than the default");
    }
    // A key too long for the new page size must be found now; after EmptyCompoundFile the old
    // order would already be gone.
    if (usTableType == VUK_TABLE_JXB && ulPageSize)
        for (CINDEX_ORDER *o : indexOrders)
            if ((!pOnly || o->pFile == pOnly) && o->KeyLength() > VukMaxKeyLength(ulPageSize))
                return JexSetLastError(5188,
                                       "Cannot reindex with this page size.  One or more keys require a larger page size");
    if (InTransaction()) return JexSetLastError(5063, "Cannot Reindex.");
    if ((bEncrypted || ucEncryptionVersion) && !bEncryptionEnabled)
        return JexSetLastError(5096, "Cannot reindex an encrypted table unless encryption is enabled.");
    // A pending change has to reach the server first, or the orders would be built over the
    // record's old values.
    if (std::uint32_t e = WriteRecord()) return e;
    const CINDEX_FILE *pPrevious = nullptr;
    for (CINDEX_ORDER *o : indexOrders) {
        CINDEX_FILE *f = o->pFile;
        if (!f || (pOnly && f != pOnly)) continue;
        // A file is flushed and emptied only at the first of its orders. With orders A1, A2, B1
        // file A is emptied before A1 and left alone at A2; emptying it again would wipe out A1.
        // This relies on the orders of one file standing next to each other in indexOrders.
        if (f != pPrevious) {
            if (std::uint32_t e = FlushIndex(*this, *f)) return e;
            if (f->IsCompound()) {
                if (f->ucKind == VUK_INDEX_JXK && ulPageSize && ulPageSize != f->ulPageSize) {
                    // The dictionary opens the file with its new page size.
                    if (pDict) {
                        std::uint8_t auc[4];
                        plat::PutU32(auc, ulPageSize);
                        char acTable[DD_NAME_WIDTH + 1] = {};
                        std::uint16_t us = sizeof acTable;
                        if (std::uint32_t e = pDict->GetNameOfObjectID(ulDictionaryId, acTable, &us)) return e;
                        if (std::uint32_t e =
                                pDict->SetIndexFileProperty(acTable, f->szName, DD_P_INDEX_FILE_PAGE_SIZE, auc, 4))
                            return e;
                    }
                    // Must be set before EmptyCompoundFile, which lays out the header and the root
                    // leaf by this size. The dictionary was changed first, so if it fails the file
                    // keeps both its old size and its contents.
                    f->ulPageSize = ulPageSize;
                }
                if (std::uint32_t e = EmptyCompoundFile(*this, *f, VukCurrentCollation())) return e;
            }
            pPrevious = f;
        }
        // Each order is built again in its own slot, so the tag numbers the
        // engine keeps stay right.
        // A number key of an NTX order keeps its decimals, a full-text
        // order its word rules.
        const bool bContent = (o->ulFlags & VUK_ORDER_CONTENT) != 0;
        if (std::uint32_t e = VukBuildOrder(*this, *f, o->stWire.usTag, VukBuildOptionsOfOrder(*o), o->GetName(), o->KeyLength(),
                                            o->sNtxDecimals, o->GetExpression(), o->GetCondition(), nullptr,
                                            bContent ? &o->stFts : nullptr, -1, -1))
            return e;
    }
    DiscardReadAhead();
    return 0;
}

std::uint32_t CTABLE::ReindexFTS(std::uint32_t ulPageSize)
{
    // A file whose orders (met one after another) are all full-text orders.
    std::vector<CINDEX_FILE *> taken;
    // Each pass takes one run of orders that share a file and jumps to the next run. For files A,
    // A, B the index goes 0, 2, 3. The inner loop always accepts its first order, so j moves past
    // i and the loop ends.
    for (std::size_t i = 0; i < indexOrders.size();) {
        CINDEX_FILE *f = indexOrders[i]->pFile;
        bool bAll = true;
        std::size_t j = i;
        for (; j < indexOrders.size() && indexOrders[j]->pFile == f; ++j)
            bAll = bAll && (indexOrders[j]->ulFlags & VUK_ORDER_CONTENT) != 0;
        if (bAll && f) {
            // At most 15 files are taken; a sixteenth ends the call before anything is rebuilt.
            if (taken.size() == 15) return JexSetInternalError(5045, __FILE__, __LINE__);
            taken.push_back(f);
        }
        i = j;
    }
    // One Reindex per file, from the last found to the first; a failure leaves the remaining files
    // untouched.
    for (auto at = taken.rbegin(); at != taken.rend(); ++at)
        if (std::uint32_t e = Reindex(ulPageSize, *at)) return e;
    return 0;
}

// What pack and zap ask of the table before the request.
std::uint32_t CTABLE::CheckWholeTableChange(const char *pszInTransaction)
{
    if (InTransaction()) return JexSetLastError(5063, pszInTransaction);
    // The table must be open exclusively, since other users would keep positions and locks under
    // the old numbering.
    if (bShared) return JexSetLastError(5054, nullptr);
    // Any one of the three bits 2, 4 and 8 is enough.
    if (!(ucRights & 0x0E)) return JexSetLastError(5072, nullptr);
    return WriteRecord();
}

// The order of steps matters: the server first drops and renumbers records, then the orders are
// rebuilt over the new numbers, and only then can GotoTop use them to find a valid position.
std::uint32_t CTABLE::Pack()
{
    if (std::uint32_t e = CheckWholeTableChange("Can't Pack in a transaction.")) return e;
    if (std::uint32_t e = PackOrZap(*this, 4, "vqPack")) return e;
    if (std::uint32_t e = Reindex(0, nullptr)) return e;
    return GotoTop();
}

std::uint32_t CTABLE::Zap()
{
    // Tested ahead of the dictionary query, so a call inside a transaction is refused before the
    // parent rule is looked up.
    if (InTransaction()) return JexSetLastError(5063, "Can't Zap in a transaction.");
    // Zap would leave a rule's children without their parents.
    if (CDICTIONARY *pDict = usTableType == VUK_TABLE_JXB ? DictionaryOf(*this) : nullptr) {
        // Starts at zero, so a property that returns no bytes counts as no parent relation.
        std::uint8_t auc[2] = {};
        std::uint16_t us = sizeof auc;
        if (std::uint32_t e = pDict->GetTableProperty(ById(ulDictionaryId),
                                                      Negated(DD_P_TABLE_RI_PARENT), auc, &us))
            return e;
        if (plat::GetU16(auc))
            return JexSetLastError(5146, "Illegal operation. The specified table is a parent in an RI relation. An SQL "
                                         "statement, DELETE FROM table, followed by a pack table can be used to "
                                         "accomplish zap functionality on this table.");
    }
    if (std::uint32_t e = CheckWholeTableChange("Can't Zap in a transaction.")) return e;
    if (std::uint32_t e = PackOrZap(*this, 5, "vqZap")) return e;
    // No record is left to stand on, so the buffer is reset to record 0 and both end flags are
    // set, the state of an empty table.
    ApplyRecord(0, true);
    bBof = bEof = true;
    // Only these two table types have their orders rebuilt here.
    if (usTableType == VUK_TABLE_CDX || usTableType == VUK_TABLE_JXB)
        if (std::uint32_t e = Reindex(0, nullptr)) return e;
    return ResolveRelation();
}

// Undeletes record by record and then packs, which rebuilds the orders. A recall on the last
// record has no next move to write it; it is written by the WriteRecord that Pack runs before its
// request.
std::uint32_t CTABLE::RecallAllRecords()
{
    if (!(ucRights & 1)) return JexSetLastError(5054, "Insert or update permission not granted.");
    if (bShared) return JexSetLastError(5067, nullptr);
    if (std::uint32_t e = WriteRecord()) return e;
    if (std::uint32_t e = RefreshRecordCount()) return e;
    const std::uint32_t ulCount = ulRecordCount;
    for (std::uint32_t r = 1; r <= ulCount; ++r) {
        if (std::uint32_t e = GotoRecord(r)) return e;
        bool bDeleted = false;
        if (std::uint32_t e = IsRecordDeleted(&bDeleted)) return e;
        // Each recall is written by the next move.
        if (bDeleted)
            if (std::uint32_t e = RecallRecord()) return e;
    }
    return Pack();
}
