// The index file object: open, the orders of each kind, the structural and
// shared marks, and the table's lists of index files and orders.
#include "client/vuk_index.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "client/vuk_index_create.h"
#include "client/vuk_task.h"
#include "client/vuk_order.h"
#include "client/vuk_requests.h"
#include "client/vuk_string.h"
#include "client/vuk_table.h"
#include "client/vuk_utility.h"
#include "expr/exp_keys.h"
#include "platform/byteorder.h"
#include "runtime/crypt.h"

namespace {

// Index file header fields read here (the full layouts are the index
// engine's).
constexpr std::uint32_t kHeaderCapacity = 1024;
// The largest tag header answer asked for: 1024 bytes of header image plus the 128 bytes of long
// name that start at kJxkLongName.
constexpr std::uint32_t kTagHeaderCapacity = 1024 + 128;
constexpr std::uint32_t kCdxOptions = 14;
constexpr std::uint8_t kCdxCompound = 0x40;
constexpr std::uint8_t kCdxCompact = 0x20;
constexpr std::uint32_t kJxkVersion = 8;
constexpr std::uint32_t kJxkPageSize = 18;
constexpr std::uint32_t kJxkCollation = 20;
constexpr std::uint32_t kJxkLongName = 1024;
constexpr std::uint32_t kJxkTagPad = 15;

// A CDX table starts out as compound here; ReadOrders changes the kind to VUK_INDEX_IDX once the
// header's option byte shows a single-order file.
std::uint32_t KindOfTable(std::uint16_t usTableType, std::uint8_t *pucKind)
{
    switch (usTableType) {
    case VUK_TABLE_NTX: *pucKind = VUK_INDEX_NTX; return 0;
    case VUK_TABLE_CDX: *pucKind = VUK_INDEX_CDX; return 0;
    case VUK_TABLE_JXB: *pucKind = VUK_INDEX_JXK; return 0;
    default: return JexSetInternalError(5017, __FILE__, __LINE__);
    }
}

void BaseName(const char *pszPath, char *acOut, std::size_t n)
{
    char acBase[257] = {};
    VukExtractPathPart(5, pszPath, acBase, sizeof acBase);
    std::strncpy(acOut, acBase, n - 1);
    acOut[n - 1] = 0;
    VukStrUpr(acOut);
}

} // namespace

// A constructor cannot return an error, so a failure is left in ulResult and the later steps are
// not run; whoever creates the object must test ulResult and delete the object when it is not 0.
// The steps depend on each other: the open request needs the kind, reading headers needs the
// handle, and the collation check needs the orders and ulCollation.
CINDEX_FILE::CINDEX_FILE(CTABLE *t, const char *pszFile, std::int32_t lServerHandle, std::uint16_t usTags,
                         bool bExclusive)
    : pTable(t)
{
    SetLetter(VUK_LETTER_INDEX_FILE);
    if (!t || !pszFile) {
        ulResult = JexSetLastError(5021, nullptr);
        return;
    }
    if (std::strlen(pszFile) >= sizeof szName) {
        ulResult = JexSetLastError(5050, nullptr);
        return;
    }
    std::strcpy(szName, pszFile);
    // From here the table's list holds this object even when a later step fails; the destructor
    // takes it out again.
    if ((ulResult = t->AddIndexFile(this)) != 0) return;
    if ((ulResult = KindOfTable(t->usTableType, &ucKind)) != 0) return;
    // The open request overwrites usTags with the count the server answers, so the caller's count
    // matters only when a handle is passed in.
    if (lServerHandle == -1) {
        if ((ulResult = vqIndexOpen(bExclusive, &usTags)) != 0) return;
    } else {
        usServerHandle = std::uint16_t(lServerHandle);
        bOpenOnServer = true;
    }
    if (usTags > VUK_MAX_TAGS) {
        ulResult = JexSetLastError(5046, nullptr);
        return;
    }
    if ((ulResult = ReadOrders(usTags)) != 0) return;
    MarkStructuralAndShared(bExclusive);
    if (ucKind == VUK_INDEX_JXK) ulResult = CheckCollation();
}

// Sends no request: handle, kind and page size come from the caller, and bOpenOnServer starts as
// true so that the destructor closes the file.
CINDEX_FILE::CINDEX_FILE(const char *pszName, CTABLE *t, std::uint16_t usHandle, std::uint8_t ucFileKind,
                         std::uint32_t ulPage)
    : pTable(t), ulPageSize(ulPage), usServerHandle(usHandle), ucKind(ucFileKind), bOpenOnServer(true)
{
    SetLetter(VUK_LETTER_INDEX_FILE);
    if (pszName) std::strncpy(szName, pszName, sizeof szName - 1);
    if (!t) {
        ulResult = JexSetLastError(5021, nullptr);
        return;
    }
    ulResult = t->AddIndexFile(this);
}

// The close request goes out while pTable and the handle are still in place. A compound file whose
// last order was removed sends none, since RemoveOrder has then cleared bOpenOnServer.
CINDEX_FILE::~CINDEX_FILE()
{
    // The table's close ends every file of its work area: nothing is sent
    // once the table is closed on the server.
    if (bOpenOnServer && pTable && pTable->usServerHandle && !bStructural) vqCloseIndex();
    bOpenOnServer = false;
    // Orders remove themselves from this list as they go.
    while (!orders.empty()) VukDeleteObject(orders.back());
    if (pTable) pTable->RemoveIndexFile(this);
}

CCONNECTION *CINDEX_FILE::CheckConnection() { return pTable ? pTable->pConnection : nullptr; }
CBASE_OBJECT *CINDEX_FILE::CheckTable() { return pTable; }

// Without bNamed the object keeps an empty name, which makes vqReadIndexHeader send the handle in
// its inverted form.
std::uint32_t CINDEX_FILE::OpenStructuralIndex(CTABLE *t, std::uint16_t usHandle, std::uint16_t usTags, bool bNamed,
                                               CINDEX_FILE **ppFile)
{
    if (ppFile) *ppFile = nullptr;
    if (!t) return JexSetLastError(5021, nullptr);
    char acName[261] = {};
    if (bNamed) {
        std::strncpy(acName, t->szPath, 255);
        char *pDot = std::strrchr(acName, '.');
        char *pSlash = std::strrchr(acName, '/');
        // Only a dot behind the last slash starts an extension: /data.d/cust stays whole, while
        // /data.d/cust.jxb loses its last four characters.
        if (pDot && (!pSlash || pDot > pSlash)) *pDot = 0;
        std::strcat(acName, t->usTableType == VUK_TABLE_JXB ? ".jxk" : ".cdx");
    }
    CINDEX_FILE *f = VukNewObject<CINDEX_FILE>(t, acName, std::int32_t(usHandle), usTags, false);
    if (!f) return JexSetInternalError(5001, __FILE__, __LINE__);
    if (f->ulResult) {
        const std::uint32_t e = f->ulResult;
        f->bStructural = true;   // the file stays open with the table
        VukDeleteObject(f);
        return e;
    }
    f->bStructural = true;
    if (ppFile) *ppFile = f;
    return 0;
}

// NTX and single-order files describe their one order in the file header; compound files take one
// more request per tag. The file header is read first because it settles the kind of a CDX table's
// file and the page size and collation of a JXK file.
std::uint32_t CINDEX_FILE::ReadOrders(std::uint16_t usTags)
{
    std::vector<std::uint8_t> h(kTagHeaderCapacity, 0);
    std::uint32_t ulGot = 0;
    auto add = [&](CINDEX_ORDER *o) -> std::uint32_t {
        if (!o) return JexSetInternalError(5001, __FILE__, __LINE__);
        // The code is copied out before the failed order is deleted. This lambda puts nothing in a
        // list; it only checks the new object.
        if (o->ulResult) {
            const std::uint32_t e = o->ulResult;
            VukDeleteObject(o);
            return e;
        }
        return 0;
    };
    if (ucKind == VUK_INDEX_NTX) {
        ulPageSize = 1024;
        if (std::uint32_t e = vqReadIndexHeader(h.data(), kHeaderCapacity, &ulGot)) return e;
        return add(VukNewObject<CINDEX_ORDER>(this, h.data(), ulGot));
    }
    if (ucKind == VUK_INDEX_CDX) {
        ulPageSize = 512;
        if (std::uint32_t e = vqReadIndexHeader(h.data(), kHeaderCapacity, &ulGot)) return e;
        if (ulGot <= kCdxOptions) return JexSetInternalError(5017, __FILE__, __LINE__);
        const std::uint8_t ucOptions = h[kCdxOptions];
        // An option byte of 0x60 goes on to the tags as compound, 0x20 becomes a compact
        // single-order file, and 0 is refused.
        if (!(ucOptions & kCdxCompound)) {
            if (!(ucOptions & kCdxCompact)) return JexSetLastError(5017, "Noncompact index.");
            ucKind = VUK_INDEX_IDX;
            char acBase[129];
            BaseName(szName, acBase, sizeof acBase);
            return add(VukNewObject<CINDEX_ORDER>(this, std::uint16_t(0xFFFF), acBase, h.data(), ulGot));
        }
    } else {
        if (std::uint32_t e = vqReadIndexHeader(h.data(), kHeaderCapacity, &ulGot)) return e;
        if (ulGot < kJxkPageSize + 2) return JexSetInternalError(5017, __FILE__, __LINE__);
        // Version 1 means pages of 512 bytes; for other versions the value in the header is taken.
        ulPageSize = plat::GetU32(h.data() + kJxkVersion) == 1 ? 512 : plat::GetU16(h.data() + kJxkPageSize);
        ulCollation = plat::GetU32(h.data() + kJxkCollation);
    }
    for (std::uint16_t i = 0; i < usTags; ++i) {
        char acName[11] = {};
        // The buffer serves all tags in turn; clearing it keeps a short answer from showing bytes
        // of the tag before.
        std::fill(h.begin(), h.end(), 0);
        if (std::uint32_t e = vqReadTagHeader(i, acName, h.data(), kTagHeaderCapacity, &ulGot)) return e;
        char acLong[129] = {};
        // The long name is used only when all 1152 bytes arrived; otherwise the 10-character name
        // from the reply serves, as it does for CDX.
        if (ucKind == VUK_INDEX_JXK && ulGot >= kJxkLongName + 128)
            std::memcpy(acLong, h.data() + kJxkLongName, 128);
        else
            std::memcpy(acLong, acName, 10);
        for (int k = int(std::strlen(acLong)) - 1; k >= 0 && acLong[k] == ' '; --k) acLong[k] = 0;
        // The order gets at most the first 1024 bytes, so the long name behind them is not taken
        // for part of the header.
        if (std::uint32_t e = add(VukNewObject<CINDEX_ORDER>(this, i, acLong, h.data(), std::min(ulGot, 1024u))))
            return e;
    }
    return 0;
}

void CINDEX_FILE::MarkStructuralAndShared(bool bExclusive)
{
    if (IsCompound() && pTable) {
        char acTable[261] = {}, acMine[261] = {};
        std::strncpy(acTable, pTable->szPath, 260);
        char *pDot = std::strrchr(acTable, '.');
        char *pSlash = std::strrchr(acTable, '/');
        if (pDot && (!pSlash || pDot > pSlash)) *pDot = 0;
        std::strcat(acTable, ucKind == VUK_INDEX_JXK ? ".jxk" : ".cdx");
        std::strncpy(acMine, szName, 260);
        if (VukStrCmpI(acTable, acMine) == 0) bStructural = true;
    }
    // Shared needs both: no exclusive use asked for and a table that is itself shared. CreateIndex
    // refuses to build orders in a file with this mark.
    bShared = !bExclusive && pTable && pTable->bShared;
}

std::uint32_t VukCurrentCollation()
{
    const CTASK *t = VukPeekTaskObject();
    if (t && t->ucCollationLoaded) return t->ulAnsiWeightsCrc;
    VUK_COLLATION_TABLES st;
    VukServerCollationTables(&st);
    return CryptCrc32(st.aucAnsiWeights, 256);
}

// A JXK file sorts text by the collation it was built under: under another
// one its keys are out of order for this engine.
std::uint32_t CINDEX_FILE::CheckCollation()
{
    if (!pTable || (pTable->ulOptions & VUK_OPEN_IGNORE_COLLATION_MISMATCH)) return 0;
    // A file that records none was built by the table engine itself (the
    // dictionary's own files too), which knows one collation only.
    if (ulCollation == 0) return 0;
    if (ulCollation == VukCurrentCollation()) return 0;
    // A mismatch is an error unless the table was opened with the reindex option or is a file of
    // the dictionary.
    if (!(pTable->ulOptions & VUK_OPEN_REINDEX_ON_COLLATION_MISMATCH) && !pTable->bDictionaryFile)
        return JexSetLastError(5175, "The index file was created with a different collation sequence than is "
                                     "currently being used.");
    if ((pTable->bEncrypted || pTable->ucEncryptionVersion) && !pTable->bEncryptionEnabled)
        return JexSetLastError(5175, "Cannot auto-reindex encrypted table (password is not available).");
    return Reindex();
}

// The new open may answer another handle, so each copy of the old one is replaced: in this object,
// in its orders and in the table's entries. After a failed open usServerHandle still holds the old
// value, so a second call can find the table's entries by it.
std::uint32_t CINDEX_FILE::Reopen(bool bExclusive)
{
    const std::uint16_t usOld = usServerHandle;
    if (bOpenOnServer) vqCloseIndex();
    std::uint16_t usTags = 0;
    if (std::uint32_t e = vqIndexOpen(bExclusive, &usTags)) return e;
    for (CINDEX_ORDER *o : orders) o->stWire.usIndexHandle = usServerHandle;
    // The table's own entries of the orders name the file by its handle.
    for (VUK_ORDER &w : pTable->orders)
        if (w.usIndexHandle == usOld) w.usIndexHandle = usServerHandle;
    return 0;
}

// The refusals for user-defined and custom orders come before anything is changed. Then follow
// lock, exclusive reopen, rebuild, new pad bytes, shared reopen and unlock; a failure on the way
// skips the rebuild but still undoes the lock.
std::uint32_t CINDEX_FILE::Reindex()
{
    CTABLE *t = pTable;
    if (!t) return JexSetLastError(5021, nullptr);
    if (t->InTransaction()) return JexSetLastError(5175, "Cannot auto-reindex in a transaction.");
    for (const CINDEX_ORDER *o : orders) {
        if (o->ulFlags & VUK_ORDER_USER_DEFINED)
            return JexSetLastError(5175, "Index file contains a user-defined index.  Cannot auto-reindex.");
        if (o->ulFlags & VUK_ORDER_CUSTOM)
            return JexSetLastError(5175, "Index file contains a custom index.  Cannot auto-reindex.");
    }
    // The rebuild needs the table to itself and the file exclusively.
    const bool bLocked = t->bShared && !t->bTableLocked;
    if (bLocked && t->LockTable() != 0) {
        JexClearLastError();
        return JexSetLastError(5175, "Unable to lock the table for the reindex operation.");
    }
    std::uint32_t e = 0;
    const bool bWasShared = bShared;
    if (bWasShared && Reopen(true) != 0) {
        JexClearLastError();
        e = JexSetLastError(5175, "Cannot open index exclusively for auto-reindex.");
        // The file stays usable as it was.
        if (!bOpenOnServer) Reopen(false);
    }
    if (!e) e = t->Reindex(0, this);
    if (!e) {
        // Without this the object would still carry the collation the file had before the rebuild.
        ulCollation = VukCurrentCollation();
        // The pad byte of a JXK order is the key form of a blank under the
        // collation it is now built with.
        std::vector<std::uint8_t> h(kTagHeaderCapacity, 0);
        for (CINDEX_ORDER *o : orders) {
            char acName[11] = {};
            std::uint32_t ulGot = 0;
            if ((e = vqReadTagHeader(o->usTagSlot, acName, h.data(), kTagHeaderCapacity, &ulGot)) != 0) break;
            if (ulGot > kJxkTagPad) o->ucPad = o->stWire.ucKeyType = h[kJxkTagPad];
        }
    }
    if (bWasShared && bOpenOnServer) {
        const std::uint32_t e2 = Reopen(false);
        // The first error wins; the result of the reopen counts only when all went well before.
        if (!e) e = e2;
    }
    if (bLocked && t->bTableLocked) {
        const std::uint32_t e2 = t->UnlockAll();
        // A 5087 from UnlockAll does not turn a finished rebuild into a failure.
        if (!e && e2 != 5087) e = e2;
    }
    return e;
}

CINDEX_ORDER *CINDEX_FILE::GetOrderByNumber(std::uint16_t n) const
{
    return n >= 1 && n <= orders.size() ? orders[n - 1u] : nullptr;
}

std::uint32_t CINDEX_FILE::GetOrders(std::uint32_t *pulHandles, std::uint16_t *pusCount) const
{
    // The room is saved before the count overwrites it: with room for 2 and 3 orders, *pusCount
    // becomes 3, 5005 is returned and no handle is written.
    const std::uint16_t usRoom = *pusCount;
    *pusCount = std::uint16_t(orders.size());
    if (usRoom < orders.size()) return JexSetLastError(5005, nullptr);
    for (std::size_t i = 0; i < orders.size(); ++i) pulHandles[i] = orders[i]->Handle();
    return 0;
}

// Slots may have gaps: with 0 and 2 in use the answer is 1. With all 50 taken it is 50, which
// CreateIndex turns into error 5046; a single-order file answers 65535.
std::uint16_t CINDEX_FILE::FirstFreeTagSlot() const
{
    if (!IsCompound()) return 65535;
    for (std::uint16_t s = 0; s < VUK_MAX_TAGS; ++s) {
        bool bUsed = false;
        for (const CINDEX_ORDER *o : orders) bUsed = bUsed || o->usTagSlot == s;
        if (!bUsed) return s;
    }
    return VUK_MAX_TAGS;
}

std::uint32_t CINDEX_FILE::AddOrder(CINDEX_ORDER *o)
{
    try {
        orders.push_back(o);
    } catch (...) {
        return JexSetInternalError(5001, __FILE__, __LINE__);
    }
    return 0;
}

// CreateIndex sets the flag again after it has removed the only order of a file in order to
// replace it.
void CINDEX_FILE::RemoveOrder(CINDEX_ORDER *o)
{
    orders.erase(std::remove(orders.begin(), orders.end(), o), orders.end());
    // A compound file without orders is gone on the server.
    if (orders.empty() && IsCompound()) bOpenOnServer = false;
}

std::uint16_t CINDEX_FILE::MaxKeyLength() const
{
    if (ucKind == VUK_INDEX_NTX) return 256;
    if (ucKind == VUK_INDEX_JXK) return std::uint16_t(VukMaxKeyLength(ulPageSize));
    return 240;
}

// ---- request builders ---------------------------------------------------------------

std::uint32_t CINDEX_FILE::vqIndexOpen(bool bExclusive, std::uint16_t *pusTags)
{
    VUK_HEADER h(8, pTable->usServerHandle, 8);
    // 0 asks for exclusive use; a table that is not shared sends 0 even when bExclusive is false.
    h.U16(3, bExclusive ? 0 : (pTable->bShared ? 1 : 0));
    h.U16(5, pTable->ucRights == 1 ? 1 : 0);
    h.U8(7, ucKind);
    std::vector<std::uint8_t> data(szName, szName + std::strlen(szName) + 1);
    std::uint8_t r[8] = {};
    if (std::uint32_t e = VukSendHeader(pTable->pConnection, "vqIndexOpen", h, r, 8, data.data(),
                                        std::uint32_t(data.size())))
        return e;
    // Handle and flag change only after a successful answer, which Reopen relies on.
    usServerHandle = plat::GetU16(r + 4);
    *pusTags = plat::GetU16(r + 6);
    bOpenOnServer = true;
    return 0;
}

std::uint32_t CINDEX_FILE::vqCloseIndex()
{
    VUK_HEADER h(9, pTable->usServerHandle, 5);
    h.U16(3, usServerHandle);
    std::uint8_t r[4];
    const std::uint32_t e = VukSendHeader(pTable->pConnection, "vqCloseIndex", h, r, 4);
    // The file counts as closed whatever the server answered, so the destructor sends no second
    // close.
    bOpenOnServer = false;
    return e;
}

std::uint32_t CINDEX_FILE::vqReadIndexHeader(std::uint8_t *pucBuffer, std::uint32_t ulCapacity,
                                             std::uint32_t *pulGot)
{
    VUK_HEADER h(15, pTable->usServerHandle, 5);
    // A file without a name sends its handle with all bits inverted: 5 goes out as 0xFFFA.
    h.U16(3, szName[0] ? usServerHandle : std::uint16_t(~usServerHandle));
    std::uint8_t r[8] = {};
    *pulGot = 0;
    return VukSendHeader(pTable->pConnection, "vqReadIndexHeader", h, r, 8, nullptr, 0, pucBuffer, ulCapacity,
                         pulGot);
}

std::uint32_t CINDEX_FILE::vqReadTagHeader(std::uint16_t usTag, char *acName11, std::uint8_t *pucBuffer,
                                           std::uint32_t ulCapacity, std::uint32_t *pulGot)
{
    VUK_HEADER h(33, pTable->usServerHandle, 7);
    h.U16(3, usServerHandle);
    h.U16(5, usTag);
    std::uint8_t r[18] = {};
    *pulGot = 0;
    if (std::uint32_t e = VukSendHeader(pTable->pConnection, "vqReadTagHeader", h, r, 18, nullptr, 0, pucBuffer,
                                        ulCapacity, pulGot))
        return e;
    std::memcpy(acName11, r + 4, 10);
    acName11[10] = 0;
    return 0;
}

// ---- the table's lists ------------------------------------------------------------------

std::uint32_t CTABLE::AddIndexFile(CINDEX_FILE *f)
{
    try {
        indexFiles.push_back(f);
    } catch (...) {
        return JexSetInternalError(5001, __FILE__, __LINE__);
    }
    return 0;
}

void CTABLE::RemoveIndexFile(CINDEX_FILE *f)
{
    // Only the pointer is taken out, and a file that is not in the list changes nothing, so the
    // destructor may call this after a failed AddIndexFile.
    indexFiles.erase(std::remove(indexFiles.begin(), indexFiles.end(), f), indexFiles.end());
}

std::uint32_t CTABLE::AddIndexOrder(CINDEX_ORDER *o)
{
    try {
        // The position in this list is the number GetIndexOrderByNumber takes, so removing an
        // order lowers the numbers of those behind it by one.
        indexOrders.push_back(o);
    } catch (...) {
        return JexSetInternalError(5001, __FILE__, __LINE__);
    }
    return 0;
}

void CTABLE::RemoveIndexOrder(CINDEX_ORDER *o)
{
    indexOrders.erase(std::remove(indexOrders.begin(), indexOrders.end(), o), indexOrders.end());
}

CINDEX_ORDER *CTABLE::FindIndexOrder(const char *pszName) const
{
    if (!pszName) return nullptr;
    // Letter case does not count, and when two files hold an order of the same name, the one that
    // comes first in the list is found.
    for (CINDEX_ORDER *o : indexOrders)
        if (VukStrCmpI(o->szName, pszName) == 0) return o;
    return nullptr;
}

std::uint32_t CTABLE::GetIndexOrderByNumber(std::uint16_t n, CINDEX_ORDER **pp) const
{
    *pp = nullptr;
    if (n < 1 || n > indexOrders.size()) return JexSetLastError(5093, nullptr);
    *pp = indexOrders[n - 1u];
    return 0;
}

std::uint32_t CTABLE::GetIndexOrderByName(const char *pszName, CINDEX_ORDER **pp) const
{
    *pp = FindIndexOrder(pszName);
    return *pp ? 0 : JexSetLastError(5016, nullptr);
}

// Relies on the destructor of CINDEX_FILE calling RemoveIndexFile: each deletion shortens the list
// until the loop ends.
void CTABLE::FreeIndexObjects()
{
    while (!indexFiles.empty()) VukDeleteObject(indexFiles.back());
}

std::uint8_t CTABLE::KeyForm() const
{
    return usTableType == VUK_TABLE_NTX ? EXP_KEY_NTX : usTableType == VUK_TABLE_JXB ? EXP_KEY_JXK : EXP_KEY_CDX;
}
