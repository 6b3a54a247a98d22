#include "dictionary/dd_ri_run.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "client/vuk_order.h"
#include "client/vuk_requests.h"
#include "client/vuk_rlock.h"
#include "client/vuk_table.h"
#include "dictionary/cdiction.h"
#include "dictionary/dd_ri.h"
#include "platform/byteorder.h"
#include "platform/crash_point.h"
#include "runtime/errors.h"
#include "runtime/server_tables.h"
#include "table/dbf_format.h"
#include "table/table_tables.h"
#include "table/transactions.h"
#include "table/write_back.h"

namespace {

constexpr std::size_t kRegisterBlock = 275;
constexpr std::size_t kAttachBlock = 273;
constexpr std::size_t kLockEntry = 10;

// One rule of a loaded graph, on the graph's own copies of its tables.
struct RI_RULE {
    std::uint32_t ulId = 0;
    std::string strName;
    CTABLE *pParent = nullptr;
    CINDEX_ORDER *pPk = nullptr;
    CTABLE *pChild = nullptr;
    CINDEX_ORDER *pFk = nullptr;
    std::uint8_t ucUpdate = 0, ucDelete = 0;
    std::string strNoKey, strFail;   // slots 7 and 8
};

// The orders of a graph as request 90 names them: {u16 work-area handle,
// u16 slot, u16 tag, u32 lock id}, each order once.
class CRI_LOCK_LIST : public CBASE_OBJECT {
public:
    std::uint16_t GetType() const override { return DD_TYPE_RI_LOCK_LIST; }
    const char *GetName() const override { return "RI_LOCK_LIST"; }
    void Add(const CINDEX_ORDER &o)
    {
        std::uint8_t e[kLockEntry] = {};
        plat::PutU16(e, o.pTable->usServerHandle);
        plat::PutU16(e + 2, o.stWire.usIndexHandle);
        plat::PutU16(e + 4, o.stWire.usTag);
        for (std::size_t i = 0; i < aucEntries.size(); i += kLockEntry)
            if (std::memcmp(&aucEntries[i], e, 6) == 0) return;
        aucEntries.insert(aucEntries.end(), e, e + kLockEntry);
    }
    std::uint16_t Count() const { return std::uint16_t(aucEntries.size() / kLockEntry); }
    std::vector<std::uint8_t> aucEntries;
};

class CRI_GRAPH : public CBASE_OBJECT {
public:
    CRI_GRAPH(CCONNECTION *c, std::uint32_t ulGraph) : pOwner(c), ulGraphId(ulGraph)
    {
        pLocks = VukNewObject<CRI_LOCK_LIST>();
        if (auto *d = static_cast<CDICTIONARY *>(c->pvDictionary)) strPath = d->strNormalPath;
    }
    ~CRI_GRAPH() override;
    std::uint16_t GetType() const override { return DD_TYPE_RI_GRAPH; }
    const char *GetName() const override { return "RI_GRAPH"; }
    std::uint32_t Initialize();
    std::uint32_t Load();
    std::uint32_t AttachTable(std::uint32_t ulTableId, std::uint32_t ulWorkArea);
    std::uint32_t Detach();
    bool Holds(const CTABLE *t) const
    {
        for (const auto &[id, p] : tables)
            if (p == t) return true;
        return false;
    }

    CCONNECTION *pOwner;
    std::uint32_t ulGraphId;
    std::uint32_t ulAttach = 0;
    std::vector<RI_RULE> rules;
    CRI_LOCK_LIST *pLocks = nullptr;
    std::string strPath;
    std::vector<std::pair<std::uint32_t, CTABLE *>> tables;   // by dictionary table id, each once
    // Children a cascade locked inside the user's transaction: the server
    // keeps record locks until the transaction ends.
    std::vector<std::pair<CTABLE *, std::uint32_t>> held;
    void ReleaseHeld()
    {
        for (auto &[t, r] : held) {
            (void)t->vqUnlock(r, nullptr);
            t->pLocks->Remove(r);
        }
        held.clear();
        JexClearLastError();
    }
};

// Graphs by dictionary connection. Each list is used by the worker that
// serves the connection; the mutex guards the map against a connection that
// ends on another thread.
std::mutex gmtxGraphs;
std::map<CCONNECTION *, std::vector<CRI_GRAPH *>> gGraphs;
// Dictionary table ids of attached work areas that closed, by dictionary
// connection, until its worker detaches them (the same mutex).
std::map<CCONNECTION *, std::vector<std::uint32_t>> gDetaches;
std::atomic<bool> gbDetaches{false};   // gDetaches holds any: every write asks

CDICTIONARY *DictionaryOf(CCONNECTION *c) { return c ? static_cast<CDICTIONARY *>(c->pvDictionary) : nullptr; }

std::string SlotText(CDICTIONARY &d, std::uint32_t ulId, std::uint16_t usSlot)
{
    std::vector<std::uint8_t> v(4096);
    std::uint16_t n = std::uint16_t(v.size() - 1);
    if (!d.GotoObjectID(ulId) || d.ReadProperty(usSlot, v.data(), &n)) {
        JexClearLastError();
        return std::string();
    }
    return std::string(reinterpret_cast<const char *>(v.data()), strnlen(reinterpret_cast<const char *>(v.data()), n));
}

CINDEX_ORDER *OrderNamed(CTABLE &t, const std::string &strName)
{
    for (CINDEX_ORDER *o : t.indexOrders)
        if (strcasecmp(o->GetName(), strName.c_str()) == 0) return o;
    return nullptr;
}

std::uint32_t CRI_GRAPH::Initialize()
{
    CDICTIONARY *d = DictionaryOf(pOwner);
    if (!d) return JexSetLastError(5125, nullptr);
    std::vector<std::uint32_t> all;
    if (std::uint32_t e = DdRiAllRules(*d, all)) return e;
    auto openTable = [&](std::uint32_t ulTable, CTABLE **pp) -> std::uint32_t {
        for (const auto &[id, t] : tables)
            if (id == ulTable) return *pp = t, 0;
        if (!d->GotoObjectID(ulTable)) return JexSetLastError(5131, "CRI_GRAPH::Initialize internal error 3.");
        CTABLE *t = nullptr;
        if (std::uint32_t e = d->OpenTable(ulTable, 0, &t, true, true)) return e;
        // The enforcement reads what other users wrote a moment ago.
        t->SetReadAheadCapacity(0);
        tables.emplace_back(ulTable, t);
        return *pp = t, 0;
    };
    const bool bSuspended = d->bChecksSuspended;
    d->bChecksSuspended = true;
    std::uint32_t e = 0;
    for (std::uint32_t r : all) {
        if (DdRiRuleGraph(*d, r) != ulGraphId) continue;
        RI_RULE x;
        x.ulId = r;
        x.strName = DdRiName(*d, r);
        const std::uint32_t ulParent = DdRiSlot(*d, r, DD_RI_PARENT_TABLE), ulChild = DdRiSlot(*d, r, DD_RI_CHILD_TABLE);
        const std::uint32_t ulPk = DdRiSlot(*d, r, DD_RI_PARENT_ORDER), ulFk = DdRiSlot(*d, r, DD_RI_CHILD_ORDER);
        x.ucUpdate = std::uint8_t(DdRiSlot(*d, r, DD_RI_UPDATE_RULE));
        x.ucDelete = std::uint8_t(DdRiSlot(*d, r, DD_RI_DELETE_RULE));
        x.strNoKey = SlotText(*d, r, DD_RI_NO_KEY_MESSAGE);
        x.strFail = SlotText(*d, r, DD_RI_FAIL_MESSAGE);
        if ((e = openTable(ulParent, &x.pParent)) || (e = openTable(ulChild, &x.pChild))) break;
        if (ulPk && !d->GotoObjectID(ulPk)) {
            e = JexSetLastError(5131, "CRI_GRAPH::Initialize internal error 3.");
            break;
        }
        x.pPk = OrderNamed(*x.pParent, DdRiName(*d, ulPk));
        if (!x.pPk) {
            e = JexSetLastError(5016, "CRI_GRAPH::Initialize internal error.");
            break;
        }
        x.pFk = OrderNamed(*x.pChild, DdRiName(*d, ulFk));
        if (!x.pFk) {
            e = JexSetLastError(5016, "CRI_GRAPH::Initialize internal error 2.");
            break;
        }
        rules.push_back(std::move(x));
    }
    d->bChecksSuspended = bSuspended;
    if (e) rules.clear();
    return e;
}

// The register block of set commands 22 and 23: the other side of a rule.
std::vector<std::uint8_t> RegisterBlock(const CINDEX_ORDER &other, bool bSameTable, std::uint32_t ulRule)
{
    std::vector<std::uint8_t> b(kRegisterBlock, 0);
    plat::PutU16(b.data() + 4, other.pTable->usServerHandle);
    plat::PutU16(b.data() + 6, other.stWire.usIndexHandle);
    plat::PutU16(b.data() + 8, other.stWire.usTag);
    std::memcpy(b.data() + 10, other.pTable->szPath, strnlen(other.pTable->szPath, 259));
    b[270] = bSameTable ? 1 : 0;
    plat::PutU32(b.data() + 271, ulRule);
    return b;
}

std::uint32_t SendRegister(CINDEX_ORDER &on, std::uint8_t ucSub, std::vector<std::uint8_t> b)
{
    plat::PutU16(b.data(), on.stWire.usIndexHandle);
    plat::PutU16(b.data() + 2, on.stWire.usTag);
    return on.pTable->vqSetCommand(ucSub, 0, b.data(), std::uint32_t(b.size()));
}

std::uint32_t CRI_GRAPH::Load()
{
    if (!pLocks) return JexSetLastError(5001, nullptr);
    if (strPath.size() >= 260) return JexSetLastError(5050, "The dictionary path is too long for a rule graph.");
    if (std::uint32_t e = Initialize()) return e;
    for (RI_RULE &r : rules) {
        const bool bSame = r.pParent == r.pChild;
        if (std::uint32_t e = SendRegister(*r.pPk, 23, RegisterBlock(*r.pFk, bSame, r.ulId))) return e;
        pLocks->Add(*r.pFk);
        if (std::uint32_t e = SendRegister(*r.pFk, 22, RegisterBlock(*r.pPk, bSame, r.ulId))) return e;
        pLocks->Add(*r.pPk);
    }
    return 0;
}

std::vector<std::uint8_t> GraphKeyBlock(std::uint32_t ulGraph, const std::string &strPath)
{
    std::vector<std::uint8_t> b(4 + strPath.size() + 1, 0);
    plat::PutU32(b.data(), ulGraph);
    std::memcpy(b.data() + 4, strPath.data(), strPath.size());
    return b;
}

std::uint32_t CRI_GRAPH::AttachTable(std::uint32_t ulTableId, std::uint32_t ulWorkArea)
{
    CTABLE *t = nullptr;
    for (const auto &[id, p] : tables)
        if (id == ulTableId) t = p;
    if (!t) return JexSetLastError(5018, "Internal Error.");
    std::vector<std::uint8_t> b(kAttachBlock, 0);
    plat::PutU32(b.data(), ulWorkArea);
    plat::PutU32(b.data() + 4, t->Handle());
    plat::PutU32(b.data() + 8, ulGraphId);
    std::snprintf(reinterpret_cast<char *>(b.data() + 12), kAttachBlock - 12, "%s", strPath.c_str());
    return t->vqSetCommand(24, 0, b.data(), std::uint32_t(b.size()));
}

std::uint32_t CRI_GRAPH::Detach()
{
    const std::vector<std::uint8_t> b = GraphKeyBlock(ulGraphId, strPath);
    return vqSetCommand(pOwner, 33, 0, b.data(), std::uint32_t(b.size()), nullptr, nullptr);
}

CRI_GRAPH::~CRI_GRAPH()
{
    for (; ulAttach; --ulAttach) {
        (void)Detach();
        JexClearLastError();
    }
    for (auto &[id, t] : tables) {
        if (t->ucOpenState) t->CloseTable();
        VukDeleteObject(t);
    }
    VukDeleteObject(pLocks);
}

CRI_GRAPH *FindGraph(CCONNECTION *c, std::uint32_t ulGraph, const std::string &strPath)
{
    std::lock_guard<std::mutex> g(gmtxGraphs);
    auto it = gGraphs.find(c);
    if (it == gGraphs.end()) return nullptr;
    for (CRI_GRAPH *p : it->second)
        if (p->ulGraphId == ulGraph && strcasecmp(p->strPath.c_str(), strPath.c_str()) == 0) return p;
    return nullptr;
}

// The graph that holds a table copy of the connection.
CRI_GRAPH *GraphOfTable(CCONNECTION *c, const CTABLE *t)
{
    std::lock_guard<std::mutex> g(gmtxGraphs);
    auto it = gGraphs.find(c);
    if (it == gGraphs.end()) return nullptr;
    for (CRI_GRAPH *p : it->second)
        if (p->Holds(t)) return p;
    return nullptr;
}

// ---- enforcement ------------------------------------------------------------------------

#ifdef JEX_FILE_FAULTS
// The test builds' hold between an enforcement's first read and its lock.
struct RI_PAUSE {
    std::mutex mtx;
    std::condition_variable cv;
    std::string strPath;   // armed for tables whose path contains it; "" = not armed
    bool bHeld = false, bRelease = false;
    std::atomic<bool> bArmed{false};   // strPath is set: every enforcement asks, most without the mutex
};
RI_PAUSE &Pause()
{
    static RI_PAUSE p;
    return p;
}

void PauseIfArmed(const CTABLE &t)
{
    RI_PAUSE &p = Pause();
    if (!p.bArmed) return;
    std::unique_lock<std::mutex> lk(p.mtx);
    if (p.strPath.empty() || !std::strstr(t.szPath, p.strPath.c_str())) return;
    p.strPath.clear();
    p.bArmed = false;
    p.bHeld = true;
    p.cv.notify_all();
    p.cv.wait_for(lk, std::chrono::seconds(60), [&] { return p.bRelease; });
    p.bHeld = false;
    p.bRelease = false;
    p.cv.notify_all();
}
#else
void PauseIfArmed(const CTABLE &) {}
#endif

// One key field of a work-list entry: the field and its new bytes, or the
// empty value of its type.
struct RI_FIELD {
    std::uint16_t usField;
    std::vector<std::uint8_t> aucNew;
    bool bEmpty;
};

struct RI_ENTRY {
    CTABLE *t;
    std::uint32_t ulRecord;
    std::vector<std::uint8_t> aucOld, aucNew;   // record images (the first entry; children: old only)
    bool bDelete;
    const RI_RULE *pVia;                        // the rule that reached it (none: the first entry)
    std::vector<RI_FIELD> fields;
    bool bLocked = false;
};

const std::uint8_t *Field(const CTABLE &t, const std::vector<std::uint8_t> &img, std::uint16_t usField)
{
    return img.data() + t.columns[usField]->usOffset;
}

bool FieldDiffers(const CTABLE &t, const std::vector<std::uint8_t> &a, const std::vector<std::uint8_t> &b,
                  std::uint16_t usField)
{
    return std::memcmp(Field(t, a, usField), Field(t, b, usField), t.columns[usField]->usLength) != 0;
}

bool KeyDiffers(const CINDEX_ORDER &o, const std::vector<std::uint8_t> &a, const std::vector<std::uint8_t> &b)
{
    for (const CINDEX_ORDER::KEY_COLUMN &k : o.keyColumns)
        if (FieldDiffers(*o.pTable, a, b, k.usField)) return true;
    return false;
}

std::uint32_t KeyHasEmpty(CINDEX_ORDER &o, const std::vector<std::uint8_t> &img, bool *pb)
{
    *pb = false;
    for (const CINDEX_ORDER::KEY_COLUMN &k : o.keyColumns) {
        bool b = false;
        const CCOLUMN &c = *o.pTable->columns[k.usField];
        if (std::uint32_t e = o.pTable->IsValueEmpty(k.usField, img.data() + c.usOffset, c.usLength, &b)) return e;
        if (b) return *pb = true, 0;
    }
    return 0;
}

bool SamePath(const CTABLE *a, const CTABLE *b) { return a == b || strcasecmp(a->szPath, b->szPath) == 0; }

bool Deleted(const std::vector<std::uint8_t> &img) { return !img.empty() && (img[0] & 0x01); }

std::uint32_t ReadImage(CTABLE *t, std::uint32_t ulRecord, std::vector<std::uint8_t> *pImage)
{
    t->DiscardReadAhead();
    if (std::uint32_t e = t->GotoRecord(ulRecord)) return e;
    pImage->assign(t->pucRecord, t->pucRecord + t->ulRecordLength);
    return 0;
}

struct ENFORCEMENT {
    CRI_GRAPH &g;
    std::vector<RI_ENTRY> list;
    // The code and text of a refusal that is the server's own (a missing
    // parent of the user's record) rather than the client engine's.
    std::uint32_t ulServerCode = 0;

    explicit ENFORCEMENT(CRI_GRAPH &graph) : g(graph) { list.reserve(20); }

    // The code and the text that names where the rule failed, in place of
    // whatever the failing call left pending.
    std::uint32_t Fail(std::uint32_t e, const std::string &strText)
    {
        JexClearLastError();
        return JexSetLastError(e, strText.c_str());
    }

    // Step 5: a child reached through rule r from entry E.
    std::uint32_t AddChild(std::size_t iFrom, const RI_RULE &r, std::uint32_t ulChild)
    {
        const bool bFromDelete = list[iFrom].bDelete;
        for (const RI_ENTRY &x : list)
            if (SamePath(x.t, r.pChild) && x.ulRecord == ulChild && (!x.pVia || x.pVia->pFk == r.pFk)) return 0;
        RI_ENTRY c{r.pChild, ulChild, {}, {}, false, &r, {}};
        const std::uint8_t ucCode = bFromDelete ? r.ucDelete : r.ucUpdate;
        c.bDelete = bFromDelete && ucCode == DD_RI_CASCADE;
        if (std::uint32_t e = ReadImage(r.pChild, ulChild, &c.aucOld)) return e;
        if (!c.bDelete) {
            std::vector<std::uint8_t> defaults;
            if (ucCode == DD_RI_SET_DEFAULT) {
                defaults.assign(r.pChild->ulRecordLength, 0);
                if (std::uint32_t e = r.pChild->BlankRecord(defaults.data(), true)) return e;
            }
            const RI_ENTRY &E = list[iFrom];
            for (std::size_t k = 0; k < r.pFk->keyColumns.size() && k < r.pPk->keyColumns.size(); ++k) {
                const std::uint16_t usParent = r.pPk->keyColumns[k].usField, usChild = r.pFk->keyColumns[k].usField;
                // An update leaves the positions whose parent field stays.
                if (!bFromDelete && !FieldDiffers(*E.t, E.aucOld, E.aucNew, usParent)) continue;
                RI_FIELD f{usChild, {}, ucCode == DD_RI_SET_NULL};
                const std::uint16_t n = r.pChild->columns[usChild]->usLength;
                if (ucCode == DD_RI_CASCADE) {
                    const std::uint16_t np = E.t->columns[usParent]->usLength;
                    f.aucNew.assign(n, 0);
                    std::memcpy(f.aucNew.data(), Field(*E.t, E.aucNew, usParent), std::min(n, np));
                } else if (ucCode == DD_RI_SET_DEFAULT) {
                    const std::uint8_t *p = defaults.data() + r.pChild->columns[usChild]->usOffset;
                    f.aucNew.assign(p, p + n);
                }
                c.fields.push_back(std::move(f));
            }
            // The new image of the child, for the children it reaches in turn.
            c.aucNew = c.aucOld;
            for (const RI_FIELD &f : c.fields) {
                std::uint8_t *p = c.aucNew.data() + r.pChild->columns[f.usField]->usOffset;
                if (f.bEmpty) std::memset(p, 0, r.pChild->columns[f.usField]->usLength);
                else std::memcpy(p, f.aucNew.data(), f.aucNew.size());
            }
        }
        if (r.pChild->bShared) {
            bool bGranted = false;
            if (std::uint32_t e = r.pChild->LockRecord(ulChild, VUK_LOCK_EXPLICIT, &bGranted); e || !bGranted) {
                char ac[400];
                std::snprintf(ac, sizeof ac,
                              "This record lock was necessary because of a cascaded update or delete due to exising "
                              "referential integrity rules.  Table: %s  Record #: %u",
                              r.pChild->szPath, unsigned(ulChild));
                return Fail(e ? e & 0xFFFF : 5035, ac);
            }
            c.bLocked = true;
        }
        list.push_back(std::move(c));
        return 0;
    }

    // Step 4, for every entry of the list as it grows.
    std::uint32_t Check()
    {
        for (std::size_t i = 0; i < list.size(); ++i) {
            for (const RI_RULE &r : g.rules) {
                if (!SamePath(r.pParent, list[i].t)) continue;
                if (!list[i].bDelete && !KeyDiffers(*r.pPk, list[i].aucOld, list[i].aucNew)) continue;
                if (Deleted(list[i].aucOld)) continue;   // a deleted parent has no children to reach
                std::vector<std::uint8_t> key(std::size_t(r.pPk->usKeyLength) + 1, 0), got(key.size(), 0);
                if (std::uint32_t e = r.pPk->BuildKey(list[i].aucOld.data(), key.data())) return e;
                std::vector<std::uint32_t> children;
                if (std::uint32_t e = r.pFk->Seek(key.data(), r.pFk->usKeyLength, VUK_KEY_RAW, VUK_SEEK_HARD)) return e;
                while (r.pFk->IsFound() && !r.pChild->bEof && r.pChild->ulRecord) {
                    if (std::uint32_t e = r.pFk->BuildKey(r.pChild->pucRecord, got.data())) return e;
                    if (std::memcmp(got.data(), key.data(), r.pFk->usKeyLength) != 0) break;
                    children.push_back(r.pChild->ulRecord);
                    if (std::uint32_t e = r.pFk->Skip(1)) return e;
                }
                for (std::uint32_t ulChild : children) {
                    // The record itself (a row that is its own parent).
                    if (SamePath(r.pChild, list[i].t) && ulChild == list[i].ulRecord) continue;
                    const std::uint8_t ucCode = list[i].bDelete ? r.ucDelete : r.ucUpdate;
                    if (ucCode == DD_RI_RESTRICT) {
                        if (!r.strFail.empty()) return Fail(5141, r.strFail);
                        char ac[1200];
                        std::snprintf(ac, sizeof ac,
                                      "The restrict RI rule is named \"%s\".  It links the parent table \"%s\" to the "
                                      "child table \"%s\".  The record number in the parent table where the problem "
                                      "occurs is %u",
                                      r.strName.c_str(), r.pParent->szPath, r.pChild->szPath, unsigned(list[i].ulRecord));
                        return Fail(5141, ac);
                    }
                    if (std::uint32_t e = AddChild(i, r, ulChild)) return e;
                }
            }
        }
        return 0;
    }

    // Whether record img of table t has a parent under every rule in which t
    // is the child (a key with an empty field needs none).
    std::uint32_t CheckParents(CTABLE *t, std::uint32_t ulRecord, const std::vector<std::uint8_t> &img, bool bFirst)
    {
        for (const RI_RULE &r : g.rules) {
            if (!SamePath(r.pChild, t)) continue;
            bool bEmpty = false;
            if (std::uint32_t e = KeyHasEmpty(*r.pFk, img, &bEmpty)) return e;
            if (bEmpty) continue;
            std::vector<std::uint8_t> key(std::size_t(r.pFk->usKeyLength) + 1, 0);
            if (std::uint32_t e = r.pFk->BuildKey(img.data(), key.data())) return e;
            bool bFound = false;
            if (std::uint32_t e = r.pPk->vqLookup(key.data(), &bFound)) return e;
            // A row that is its own parent.
            if (!bFound && bFirst && SamePath(r.pParent, t)) {
                std::vector<std::uint8_t> own(key.size(), 0);
                if (std::uint32_t e = r.pPk->BuildKey(img.data(), own.data())) return e;
                bFound = std::memcmp(own.data(), key.data(), r.pPk->usKeyLength) == 0;
            }
            // A key this enforcement takes from its parent (deleted or
            // changed) may still stand in the order until the transaction
            // ends: it is no parent.
            for (const RI_ENTRY &x : list) {
                if (!bFound) break;
                if (!SamePath(x.t, r.pParent) || (!x.bDelete && !KeyDiffers(*r.pPk, x.aucOld, x.aucNew))) continue;
                std::vector<std::uint8_t> gone(key.size(), 0);
                if (std::uint32_t e = r.pPk->BuildKey(x.aucOld.data(), gone.data())) return e;
                bFound = std::memcmp(gone.data(), key.data(), r.pPk->usKeyLength) != 0;
            }
            if (bFound) continue;
            char ac[1200];
            if (bFirst) {
                // The user's own record: the server's refusal of a foreign
                // key without parent.
                ulServerCode = 7076;
                if (!r.strNoKey.empty()) return Fail(7076, r.strNoKey);
                std::snprintf(ac, sizeof ac, "No primary key found in %s:%s for the foreign key update to %s:%s",
                              r.pParent->szPath, r.pPk->GetName(), t->szPath, r.pFk->GetName());
                return Fail(7076, ac);
            }
            if (!r.strFail.empty()) return Fail(5142, r.strFail);
            std::snprintf(ac, sizeof ac,
                          "The failure occurred at Table: %s  Record #: %u  Foreign Key Name: %s  Primary Key Name: %s",
                          t->szPath, unsigned(ulRecord), r.pFk->GetName(), r.pPk->GetName());
            return Fail(5142, ac);
        }
        return 0;
    }

    // Step 6 for the children: updates in list order (each checked for its
    // parents), then deletes.
    std::uint32_t ApplyChildren()
    {
        for (std::size_t i = 1; i < list.size(); ++i) {
            RI_ENTRY &x = list[i];
            if (x.bDelete) continue;
            std::uint32_t e = x.t->GotoRecord(x.ulRecord);
            for (const RI_FIELD &f : x.fields) {
                if (e) break;
                e = f.bEmpty ? x.t->SetEmpty(f.usField, true)
                             : x.t->SetFieldRaw(f.usField, f.aucNew.data(), std::uint32_t(f.aucNew.size()), true);
            }
            if (!e) e = x.t->FlushRecord(false);
            if (e) {
                char ac[600];
                std::snprintf(ac, sizeof ac,
                              "This record write may have resulted from a cascaded record update due to a "
                              "referential integrity rule.  Table: %s  Record #: %u",
                              x.t->szPath, unsigned(x.ulRecord));
                return Fail(e & 0xFFFF, ac);
            }
            JEX_CRASH_POINT("ri.cascade.after_child");
            std::vector<std::uint8_t> now(x.t->pucRecord, x.t->pucRecord + x.t->ulRecordLength);
            if (std::uint32_t ec = CheckParents(x.t, x.ulRecord, now, false)) return ec;
        }
        for (std::size_t i = 1; i < list.size(); ++i) {
            RI_ENTRY &x = list[i];
            if (!x.bDelete) continue;
            std::uint32_t e = x.t->GotoRecord(x.ulRecord);
            if (!e) e = x.t->DeleteRecord();
            if (!e) e = x.t->FlushRecord(false);
            if (e) {
                bool bEarlier = false;
                for (std::size_t j = 0; j < i; ++j) bEarlier = bEarlier || list[j].ulRecord == x.ulRecord;
                if ((e & 0xFFFF) == 5022 && bEarlier) {
                    JexClearLastError();
                    continue;
                }
                return e;
            }
            JEX_CRASH_POINT("ri.cascade.after_child");
        }
        return 0;
    }

    // Step 8, on every path: record locks of the children, and the record
    // buffers of the graph's tables (a rollback leaves them stale).
    void Release(bool bFailed)
    {
        for (RI_ENTRY &x : list) {
            if (bFailed) x.t->CancelUpdate();
            if (x.bLocked) g.held.emplace_back(x.t, x.ulRecord);
            x.t->DiscardReadAhead();
        }
        JexClearLastError();
    }
};

std::uint32_t LockGraph(CRI_GRAPH &g, bool bLock)
{
    CRI_LOCK_LIST &l = *g.pLocks;
    if (!l.Count()) return 0;
    VUK_HEADER h(90, plat::GetU16(l.aucEntries.data()), 6);
    h.U8(3, bLock ? 0 : 1);
    h.U16(4, l.Count());
    std::uint8_t r[4] = {};
    std::vector<std::uint8_t> ids(std::size_t(l.Count()) * 4, 0);
    std::uint32_t ulGot = 0;
    const std::uint32_t e = VukSendHeader(g.pOwner, bLock ? "vqLockIndexes" : "vqUnLockIndexes", h, r, 4,
                                          l.aucEntries.data(), std::uint32_t(l.aucEntries.size()),
                                          bLock ? ids.data() : nullptr, bLock ? std::uint32_t(ids.size()) : 0,
                                          bLock ? &ulGot : nullptr);
    for (std::uint16_t i = 0; i < l.Count(); ++i)
        plat::PutU32(l.aucEntries.data() + kLockEntry * i + 6,
                     bLock && !e && ulGot >= 4u * (i + 1u) ? plat::GetU32(ids.data() + 4 * i) : 0);
    return e;
}

// The graphs (by id and dictionary path) whose lock this thread holds for
// an enforcement that is still running.
thread_local std::vector<std::pair<std::uint32_t, std::string>> tlLockedGraphs;

bool HoldsGraphLock(const CRI_GRAPH &g)
{
    for (const auto &[id, path] : tlLockedGraphs)
        if (id == g.ulGraphId && strcasecmp(path.c_str(), g.strPath.c_str()) == 0) return true;
    return false;
}

// Notes a graph's lock as this thread's while the enforcement runs.
struct GRAPH_LOCK_NOTE {
    bool bNoted;
    GRAPH_LOCK_NOTE(const CRI_GRAPH &g, bool bLocked) : bNoted(bLocked)
    {
        if (bNoted) tlLockedGraphs.emplace_back(g.ulGraphId, g.strPath);
    }
    ~GRAPH_LOCK_NOTE()
    {
        if (bNoted) tlLockedGraphs.pop_back();
    }
    GRAPH_LOCK_NOTE(const GRAPH_LOCK_NOTE &) = delete;
    GRAPH_LOCK_NOTE &operator=(const GRAPH_LOCK_NOTE &) = delete;
};

// Whether the change reaches a rule at all: a parent's key changed or the
// parent deleted, a child's foreign key set.
bool TouchesRules(const CRI_GRAPH &g, const CTABLE *t, const std::vector<std::uint8_t> &old,
                  const std::vector<std::uint8_t> &img, bool bInsert)
{
    const bool bDelete = Deleted(img);
    if (!bInsert && Deleted(old)) return false;
    for (const RI_RULE &r : g.rules) {
        if (!bInsert && SamePath(r.pParent, t) && (bDelete || KeyDiffers(*r.pPk, old, img))) return true;
        if (!bDelete && SamePath(r.pChild, t) && (bInsert || KeyDiffers(*r.pFk, old, img))) return true;
    }
    return false;
}

CCONNECTION *DictionaryConnection(std::uint32_t ulConnection)
{
    USER_ENTRY *u = UserEntry(ulConnection);
    if (!u || !u->ulDictConnection || !VukValidateConnectionHandle(u->ulDictConnection)) {
        JexClearLastError();
        return nullptr;
    }
    auto *c = static_cast<CCONNECTION *>(VukLookupHandle(u->ulDictConnection));
    return c && c->HasDictionary() ? c : nullptr;
}

// A failure of the dictionary side as the table engine answers it: the
// API's text becomes the connection's error text.
INTERNAL_ERROR Relay(std::uint32_t ulConnection, std::uint32_t e, std::uint32_t ulServerCode)
{
    USER_ENTRY *u = UserEntry(ulConnection);
    std::uint32_t ulCode = 0;
    char ac[USER_API_ERROR_TEXT_SIZE] = {};
    std::uint16_t us = sizeof ac - 1;
    JexGetLastError(&ulCode, ac, &us);
    if (u) std::snprintf(u->szApiErrorText, USER_API_ERROR_TEXT_SIZE, "%s", ac);
    if (ulServerCode && (e & 0xFFFF) == ulServerCode) return ErrServer(ulServerCode);
    return ErrMake(ERR_CLASS_CLIENT_API, e & 0xFFFF);
}

INTERNAL_ERROR SetupForConnection(std::uint32_t ulConnection, std::uint32_t ulTableId, std::uint8_t ucAttach,
                                  std::uint32_t ulWorkArea)
{
    CCONNECTION *c = DictionaryConnection(ulConnection);
    if (!c) return ErrInternal(9122);
    if (const std::uint32_t e = DdSetupRI(c, ulTableId, ucAttach != 0, ulWorkArea)) return Relay(ulConnection, e, 0);
    return 0;
}

// The outcome of one enforcement: the first write's own failure (eApply,
// as the write answered it), or the enforcement's (e, with the last error
// set again after the rollback and the unlock), and the end of a
// transaction begun for it.
struct RI_RESULT {
    INTERNAL_ERROR eApply = 0;
    std::uint32_t e = 0;
    std::uint32_t ulServerCode = 0;
    INTERNAL_ERROR eEnd = 0;
};

// The enforcement of one change of record ulRecord of the graph's copy t,
// for the user's connection: lock the graph, collect and check, write the
// record itself (apply: the write-back's own entries, or the image through
// the graph's copy), then the children; all in a transaction.
template <typename APPLY>
RI_RESULT Enforce(CCONNECTION *c, CRI_GRAPH &g, CTABLE *t, std::uint32_t ulConnection, std::uint32_t ulRecord,
                  const std::uint8_t *pucImage, bool bInsert, std::uint32_t ulMark, APPLY &&apply)
{
    RI_RESULT res;
    CDICTIONARY *d = DictionaryOf(c);
    USER_ENTRY *u = UserEntry(ulConnection);
    if (!d || !u) {
        res.e = JexSetLastError(5018, "Internal Error.");
        return res;
    }
    std::vector<std::uint8_t> img(pucImage, pucImage + t->ulRecordLength), old;
    const bool bAppended = bInsert;
    // No key readable without the password.
    if (TblIsRecordEncrypted(img[0], TBL_TYPE_JXB)) {
        res.eApply = apply();
        return res;
    }
    PauseIfArmed(*t);

    // The rights of the user were checked for the user's own write; the
    // cascade runs with the rule's.
    const bool bSuspended = d->bChecksSuspended;
    d->bChecksSuspended = true;
    bool bBegun = false;
    // Every write takes the graph's lock, a write that touches no rule as
    // well: whether it touches one is known only from the record as it is
    // under the lock. Another connection's cascade may change or delete the
    // record up to that moment, and a write that went by an earlier reading
    // would bring back a child the cascade deleted, or a key it emptied,
    // without any check: an orphan.
    // A write made inside an enforcement of this thread (a trigger of a
    // cascaded child) finds the graph locked already: no other connection's
    // cascade runs meanwhile, and only a write that touches a rule locks it
    // again, as it always did.
    const bool bNested = HoldsGraphLock(g);
    std::uint32_t e = 0;
    if (!bNested) e = LockGraph(g, true);
    bool bLocked = !bNested && !e;
    if (!e && !bAppended) e = ReadImage(t, ulRecord, &old);
    // A recalled record comes back as an insert would.
    if (!e && !bAppended) bInsert = Deleted(old) && !Deleted(img);
    const bool bRules = !e && TouchesRules(g, t, old, img, bInsert);
    if (bRules && bNested) {
        e = LockGraph(g, true);
        bLocked = !e;
    }
    GRAPH_LOCK_NOTE note(g, bLocked);
    ENFORCEMENT x(g);
    if (bRules && !u->ucInTransaction) {
        if (!gpfnTpsDoTransaction) e = JexSetLastError(5018, "Internal Error.");
        else if (const INTERNAL_ERROR et = gpfnTpsDoTransaction(ulConnection, 1)) e = JexSetLastError(et & 0xFFFF, nullptr);
        else bBegun = true;
    }
    if (!e && bRules) {
        x.list.push_back(RI_ENTRY{t, ulRecord, old, img, Deleted(img), nullptr, {}});
        if (bInsert) x.list[0].aucOld = img;
        e = Deleted(img) ? 0 : x.CheckParents(t, ulRecord, img, true);
        if (!e) e = x.Check();
    }
    if (!e) {
        res.eApply = apply();
        if (!res.eApply && bRules) e = x.ApplyChildren();
    }
    const bool bFailed = e || res.eApply;
    // The error and its text outlive the rollback and the unlock.
    const std::uint32_t ulKept = e ? VukGetLastErrorValue() : 0;
    const std::string strKept = e ? std::string(VukGetLastErrorText()) : std::string();
    if (bBegun) res.eEnd = gpfnTpsDoTransaction(ulConnection, bFailed ? 3 : 2);
    else if (bFailed && bRules && u->ucInTransaction && gpfnTpsRollbackToMark) res.eEnd = gpfnTpsRollbackToMark(ulConnection, ulMark);
    x.Release(bFailed);
    if (!u->ucInTransaction) g.ReleaseHeld();
    if (bLocked) {
        (void)LockGraph(g, false);
        JexClearLastError();
    }
    d->bChecksSuspended = bSuspended;
    if (e) {
        res.e = ulKept ? ulKept : e;
        res.ulServerCode = x.ulServerCode;
        JexSetLastError(res.e, strKept.empty() ? nullptr : strKept.c_str());
    }
    return res;
}

// The write-back's hook: the user's own entries are the first write.
INTERNAL_ERROR PerformForConnection(std::uint32_t ulConnection, std::uint32_t ulRiTable, std::uint32_t ulRecord,
                                    const std::uint8_t *pucImage, bool bInsert, std::uint32_t ulMark,
                                    MOVE_RI_APPLY_FN pfnApply, void *pvUpdate)
{
    CCONNECTION *c = DictionaryConnection(ulConnection);
    CBASE_OBJECT *o = c ? VukLookupHandle(ulRiTable) : nullptr;
    auto *t = o && o->Letter() == VUK_LETTER_TABLE ? static_cast<CTABLE *>(o) : nullptr;
    CRI_GRAPH *g = t ? GraphOfTable(c, t) : nullptr;
    if (!g) return ErrInternal(9122);
    const RI_RESULT r = Enforce(c, *g, t, ulConnection, ulRecord, pucImage, bInsert, ulMark,
                                [&] { return pfnApply(pvUpdate); });
    if (r.eApply) return r.eApply;
    if (r.e) return Relay(ulConnection, r.e, r.ulServerCode);
    return r.eEnd;
}

// The end of a user's transaction frees the children its cascades locked.
void TransactionEnded(std::uint32_t ulConnection)
{
    CCONNECTION *c = DictionaryConnection(ulConnection);
    if (!c) return;
    std::vector<CRI_GRAPH *> v;
    {
        std::lock_guard<std::mutex> g(gmtxGraphs);
        auto it = gGraphs.find(c);
        if (it != gGraphs.end()) v = it->second;
    }
    for (CRI_GRAPH *g : v) g->ReleaseHeld();
}

// The last error of the thread as it was: a close and the detaches it
// leaves behind run inside other calls, whose answers they must not change.
struct KEEP_LAST_ERROR {
    std::uint32_t ulCode = VukGetLastErrorValue();
    std::string strText = VukGetLastErrorText();
    ~KEEP_LAST_ERROR()
    {
        if (ulCode) JexSetLastError(ulCode, strText.empty() ? nullptr : strText.c_str());
        else JexClearLastError();
    }
};

// A closed work area's detach waits for the connection's worker: a work
// area closes under the open-files lock, across which no request may be
// sent. A connection the watch dog ends queues nothing: its dictionary
// connection goes first (and with it the queue and the graphs, under the
// mutex), so the closes of its work areas find no dictionary connection.
void QueueDetach(std::uint32_t ulConnection, std::uint32_t ulTableId)
{
    KEEP_LAST_ERROR keep;
    CCONNECTION *c = DictionaryConnection(ulConnection);
    if (!c) return;
    std::lock_guard<std::mutex> g(gmtxGraphs);
    gDetaches[c].push_back(ulTableId);
    gbDetaches = true;
}

void RunDetaches(std::uint32_t ulConnection)
{
    if (!gbDetaches) return;
    KEEP_LAST_ERROR keep;
    CCONNECTION *c = DictionaryConnection(ulConnection);
    if (!c) return;
    std::vector<std::uint32_t> v;
    {
        std::lock_guard<std::mutex> g(gmtxGraphs);
        auto it = gDetaches.find(c);
        if (it == gDetaches.end()) return;
        v = std::move(it->second);
        gDetaches.erase(it);
        gbDetaches = !gDetaches.empty();
    }
    // A detach that fails leaves a registration the graph's end drops.
    for (std::uint32_t ulTableId : v) (void)DdSetupRI(c, ulTableId, false, 0);
}

const bool gbHooked = [] {
    gpfnMoveSetupRI = SetupForConnection;
    gpfnMovePerformRI = PerformForConnection;
    gpfnMoveQueueDetachRI = QueueDetach;
    gpfnMoveRunDetachesRI = RunDetaches;
    gpfnTpsEnded = TransactionEnded;
    return true;
}();

} // namespace

std::uint32_t DdSetupRI(CCONNECTION *c, std::uint32_t ulTableId, bool bAttach, std::uint32_t ulWorkArea)
{
    CDICTIONARY *d = DictionaryOf(c);
    if (!d) return JexSetLastError(5125, nullptr);
    std::uint32_t ulGraph = 0;
    if (std::uint32_t e = d->GetTableRIGraphID(ulTableId, &ulGraph)) return e;
    if (ulGraph == 0) {
        // In no graph: the work area writes without the enforcement.
        if (bAttach && ulWorkArea && ulWorkArea < gulWorkAreaTableSize) gpstWorkAreaTable[ulWorkArea].ulLinkedWorkArea = 0;
        return 0;
    }
    CRI_GRAPH *g = FindGraph(c, ulGraph, d->strNormalPath);
    if (!bAttach) {
        if (!g) return 0;
        if (std::uint32_t e = g->Detach()) return e;
        if (--g->ulAttach == 0) {
            {
                std::lock_guard<std::mutex> lk(gmtxGraphs);
                auto &v = gGraphs[c];
                v.erase(std::remove(v.begin(), v.end(), g), v.end());
            }
            VukDeleteObject(g);
        }
        return 0;
    }
    if (!g) {
        g = VukNewObject<CRI_GRAPH>(c, ulGraph);
        if (!g) return JexSetLastError(5001, nullptr);
        if (std::uint32_t e = g->Load()) {
            const std::string s = VukGetLastErrorText();
            VukDeleteObject(g);
            return JexSetLastError(e, s.empty() ? nullptr : s.c_str());
        }
        std::lock_guard<std::mutex> lk(gmtxGraphs);
        gGraphs[c].push_back(g);
    }
    if (std::uint32_t e = g->AttachTable(ulTableId, ulWorkArea)) return e;
    ++g->ulAttach;
    return 0;
}

void DdReleaseRIGraphs(CCONNECTION *c)
{
    std::vector<CRI_GRAPH *> v;
    {
        std::lock_guard<std::mutex> lk(gmtxGraphs);
        gDetaches.erase(c);
        gbDetaches = !gDetaches.empty();
        auto it = gGraphs.find(c);
        if (it == gGraphs.end()) return;
        v = std::move(it->second);
        gGraphs.erase(it);
    }
    for (CRI_GRAPH *g : v) VukDeleteObject(g);
}

std::uint32_t DdRIGraphCount(CCONNECTION *c)
{
    std::lock_guard<std::mutex> lk(gmtxGraphs);
    auto it = gGraphs.find(c);
    return it == gGraphs.end() ? 0 : std::uint32_t(it->second.size());
}

std::uint32_t DdRIGraphAttachCount(CCONNECTION *c, std::uint32_t ulGraph)
{
    std::lock_guard<std::mutex> lk(gmtxGraphs);
    auto it = gGraphs.find(c);
    if (it == gGraphs.end()) return 0;
    for (CRI_GRAPH *g : it->second)
        if (g->ulGraphId == ulGraph) return g->ulAttach;
    return 0;
}

std::uint32_t DdPerformRI(CTABLE *t, std::uint32_t ulRecord, const std::uint8_t *pucImage)
{
    CCONNECTION *c = t ? t->pConnection : nullptr;
    if (!c || !c->HasDictionary()) return JexSetLastError(5125, nullptr);
    CRI_GRAPH *g = GraphOfTable(c, t);
    if (!g) return JexSetLastError(5018, "Internal Error.");
    // The connection's user: an in-process connection works on the
    // connection it was made for.
    const std::uint32_t ulConnection = c->ulServerConnection;
    USER_ENTRY *u = UserEntry(ulConnection);
    if (!u) return JexSetLastError(5018, "Internal Error.");
    // The record itself is written through the graph's copy; its triggers
    // ran for the write that asked for the enforcement.
    std::uint32_t ulApplied = 0;
    auto apply = [&]() -> INTERNAL_ERROR {
        const bool bDelete = pucImage[0] & 0x01;
        std::uint32_t e = t->GotoRecord(ulRecord);
        if (!e) e = vqSetCommand(c, 53, 0, nullptr, 0, nullptr, nullptr);
        if (!e) e = bDelete ? t->DeleteRecord() : t->PrepareUpdate(false);
        if (!e && !bDelete) e = t->SetRecord(pucImage, false);
        if (!e) e = t->FlushRecord(false);
        ulApplied = e;
        return e ? ErrMake(ERR_CLASS_CLIENT_API, e & 0xFFFF) : 0;
    };
    const RI_RESULT r = Enforce(c, *g, t, ulConnection, ulRecord, pucImage, false, u->ulMarkCounter, apply);
    if (r.eApply) return ulApplied;
    if (r.e) return r.e;
    return r.eEnd ? JexSetLastError(r.eEnd & 0xFFFF, nullptr) : 0;
}

CTABLE *DdRIGraphTable(CCONNECTION *c, std::uint32_t ulTableId)
{
    std::lock_guard<std::mutex> lk(gmtxGraphs);
    auto it = gGraphs.find(c);
    if (it == gGraphs.end()) return nullptr;
    for (CRI_GRAPH *g : it->second)
        for (const auto &[id, t] : g->tables)
            if (id == ulTableId) return t;
    return nullptr;
}

#ifdef JEX_FILE_FAULTS
void DdRIPauseArm(const std::string &strPathText)
{
    RI_PAUSE &p = Pause();
    std::lock_guard<std::mutex> lk(p.mtx);
    p.strPath = strPathText;
    p.bRelease = false;
    p.bArmed = !strPathText.empty();
}

bool DdRIPauseWait(std::uint32_t ulMs)
{
    RI_PAUSE &p = Pause();
    std::unique_lock<std::mutex> lk(p.mtx);
    return p.cv.wait_for(lk, std::chrono::milliseconds(ulMs), [&] { return p.bHeld; });
}

void DdRIPauseRelease()
{
    RI_PAUSE &p = Pause();
    std::lock_guard<std::mutex> lk(p.mtx);
    p.strPath.clear();
    p.bArmed = false;
    if (p.bHeld) p.bRelease = true;
    p.cv.notify_all();
}
#endif
