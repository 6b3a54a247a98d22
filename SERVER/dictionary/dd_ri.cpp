// Referential-integrity rules: creation with the check of the existing
// data (and its fail table), removal, verification, the graph ids that
// group tables linked by rules, and the move of a table's rules to a new
// table name after a restructure.
#include "dictionary/dd_ri.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <strings.h>
#include <vector>

#include "client/client_errors.h"
#include "client/vuk_index.h"
#include "client/vuk_order.h"
#include "client/vuk_table.h"
#include "dictionary/cdiction.h"
#include "dictionary/dd_indexes.h"
#include "dictionary/dd_rights.h"
#include "dictionary/dd_tables.h"
#include "platform/byteorder.h"

namespace {

// Reads and writes Relation objects through the dictionary's current object, which the helpers
// here move, so a caller must locate its object again before it uses CurrentInfo or ReadProperty.
// CreateRefIntegrity and RemoveRefIntegrity share one pattern: an RI_WORK gathers locks and
// exclusively opened tables, all checks run, and only then are rules written and graphs renumbered
// by AssignGraph. CheckRIData does the data check for both creation and VerifyRefIntegrity.
// RecreateTableRI is built on top of create and remove. Errors travel as return codes with the
// last error set beside them, and helpers that answer 0 or an empty name clear it.
constexpr std::size_t kMaxFailName = 260;

// A u32 slot of an object (0 when unset or the object is absent).
std::uint32_t RuleSlot(CDICTIONARY &d, std::uint32_t ulId, std::uint16_t usSlot)
{
    // Locating the object makes it the dictionary's current one, and it stays current after the
    // return. Code that needs another object's CurrentInfo afterwards has to go back to that
    // object first.
    if (!d.GotoObjectID(ulId)) return 0;
    std::uint8_t auc[4] = {};
    std::uint16_t n = sizeof auc;
    // A slot that cannot be read counts as unset. The error is cleared so that it does not show up
    // later as the cause of some other failure.
    if (d.ReadProperty(usSlot, auc, &n)) {
        JexClearLastError();
        return 0;
    }
    // The stored length decides the width: a table id takes four bytes, while a delete rule of 2
    // is the single byte 02 and still reads as 2. A length other than 1, 2 or 4 gives 0.
    return n == 4 ? plat::GetU32(auc) : n == 1 ? auc[0] : n == 2 ? plat::GetU16(auc) : 0;
}

std::uint32_t GraphOfTable(CDICTIONARY &d, std::uint32_t ulTable) { return RuleSlot(d, ulTable, DD_TABLE_RI_GRAPH); }

std::uint32_t WriteU32Slot(CDICTIONARY &d, std::uint32_t ulId, std::uint16_t usSlot, std::uint32_t ulValue)
{
    // Here a missing object is an error, unlike in RuleSlot, because a graph id that was silently
    // not written would leave the table outside its graph.
    if (!d.GotoObjectID(ulId)) return JexSetInternalError(5131, __FILE__, __LINE__);
    char acType[DD_TYPE_WIDTH + 1] = {};
    std::uint16_t n = sizeof acType;
    // WriteProperty needs the highest slot of the object's kind, so the type is read from the
    // object itself instead of being assumed by the caller.
    if (std::uint32_t e = d.GetObjectTypeText(acType, &n)) return e;
    std::uint8_t auc[4];
    plat::PutU32(auc, ulValue);
    return d.WriteProperty(ulId, DdHighestSlot(acType), usSlot, auc, 4);
}

std::uint32_t SetTableGraph(CDICTIONARY &d, std::uint32_t ulTable, std::uint32_t ulGraph)
{
    return WriteU32Slot(d, ulTable, DD_TABLE_RI_GRAPH, ulGraph);
}

// A rule keeps its graph id in Info1 and not in a property slot, so it has its own setter.
// SetObjectInfo takes both values, and the current Info2 is passed back to keep it as it was. That
// is why the rule has to be located first.
std::uint32_t SetRuleGraph(CDICTIONARY &d, std::uint32_t ulRule, std::uint32_t ulGraph)
{
    if (!d.GotoObjectID(ulRule)) return JexSetInternalError(5131, __FILE__, __LINE__);
    return d.SetObjectInfo(ulRule, std::int32_t(ulGraph), d.CurrentInfo(2));
}

// Gives 0 both for a rule without a graph and for an id that does not exist; callers treat the two
// alike.
std::uint32_t RuleGraph(CDICTIONARY &d, std::uint32_t ulRule)
{
    return d.GotoObjectID(ulRule) ? std::uint32_t(d.CurrentInfo(1)) : 0;
}

// Yields an empty string when the name cannot be read. Verification relies on this: an order id
// without a name leads OrderNamed to find nothing, which is then reported as 5016.
std::string NameOf(CDICTIONARY &d, std::uint32_t ulId)
{
    char ac[DD_NAME_WIDTH + 1] = {};
    std::uint16_t n = sizeof ac;
    if (d.GetNameOfObjectID(ulId, ac, &n)) {
        JexClearLastError();
        return std::string();
    }
    // The length is cut at the first zero byte or at n, so the result is right whether or not n
    // counts a terminator.
    return std::string(ac, strnlen(ac, n));
}

// The order of an open table by its tag name.
CINDEX_ORDER *OrderNamed(CTABLE &t, const std::string &strName)
{
    // The comparison ignores case and the first match wins. The pointer belongs to the open table
    // and must not be used after that table is closed.
    for (CINDEX_ORDER *o : t.indexOrders)
        if (strcasecmp(o->GetName(), strName.c_str()) == 0) return o;
    return nullptr;
}

// Tables opened, rows locked and rights suspended for one operation; all
// released when it ends, on every path.
struct RI_WORK {
    CDICTIONARY &d;
    // Pairs of table id and opened table. This object owns the pointers, so callers use them but
    // do not close or delete them.
    std::vector<std::pair<std::uint32_t, CTABLE *>> tables;
    // Holds the record numbers that LockObject reported, not object ids, because UnlockRecord
    // takes a record.
    std::vector<std::uint32_t> locked;
    // The value found at construction is put back at the end, not plain false, so an operation
    // started while checks were already suspended leaves them suspended.
    bool bWasSuspended;
    explicit RI_WORK(CDICTIONARY &dd) : d(dd), bWasSuspended(dd.bChecksSuspended) {}
    ~RI_WORK()
    {
        // Tables go first, while the dictionary records are still locked and the checks are still
        // in their suspended state. The open state is tested before closing, but the object is
        // deleted in either case.
        for (auto &[id, t] : tables) {
            if (t->ucOpenState) t->CloseTable();
            VukDeleteObject(t);
        }
        for (std::uint32_t r : locked) d.UnlockRecord(r, false);
        d.bChecksSuspended = bWasSuspended;
    }
    std::uint32_t Lock(std::uint32_t ulId)
    {
        std::uint32_t ulRecord = 0;
        if (std::uint32_t e = d.LockObject(ulId, &ulRecord)) return e;
        // A record can be asked for twice, for instance when one table is both parent and child.
        // It is noted once, so the destructor unlocks it once.
        if (std::find(locked.begin(), locked.end(), ulRecord) == locked.end()) locked.push_back(ulRecord);
        return 0;
    }
    CTABLE *Table(std::uint32_t ulId)
    {
        for (auto &[id, t] : tables)
            if (id == ulId) return t;
        return nullptr;
    }
    // Opens a dictionary table exclusively (once per table).
    std::uint32_t OpenExclusive(std::uint32_t ulId, CTABLE **ppTable)
    {
        // A table already held is handed out again instead of being opened a second time. A rule
        // from a table to itself therefore works with one CTABLE in both roles, and the loops over
        // a graph's tables may name the parent and child again.
        if ((*ppTable = Table(ulId))) return 0;
        CTABLE *t = nullptr;
        // Only a table that opened is added to the list, so a failure here leaves nothing extra
        // for the destructor to release.
        if (std::uint32_t e = d.OpenOwnTable(ulId, VUK_OPEN_EXCLUSIVE, true, &t)) return e;
        tables.emplace_back(ulId, t);
        *ppTable = t;
        return 0;
    }
};

// The ids of every present rule.
std::uint32_t AllRules(CDICTIONARY &d, std::vector<std::uint32_t> &aRules)
{
    aRules.clear();
    if (std::uint32_t e = d.ListOfKind("Relation", aRules)) {
        // Codes 5132 and 5138 are taken as a dictionary without rules and give an empty list with
        // success. The comparison uses the low 16 bits only, while other errors are returned
        // whole.
        if ((e & 0xFFFF) != 5132 && (e & 0xFFFF) != 5138) return e;
        JexClearLastError();
        aRules.clear();
    }
    return 0;
}

// Rules and tables of the graphs in the set (0 is no graph).
std::uint32_t CollectGraphs(CDICTIONARY &d, const std::set<std::uint32_t> &graphs, std::vector<std::uint32_t> &aRules,
                            std::set<std::uint32_t> &tables)
{
    std::vector<std::uint32_t> all;
    if (std::uint32_t e = AllRules(d, all)) return e;
    for (std::uint32_t r : all) {
        const std::uint32_t g = RuleGraph(d, r);
        // Results are added to what the caller passes in, not put in its place. RemoveRefIntegrity
        // depends on that, as it starts the table set with the parent and child of its rule.
        if (g == 0 || !graphs.count(g)) continue;
        aRules.push_back(r);
        tables.insert(RuleSlot(d, r, DD_RI_PARENT_TABLE));
        tables.insert(RuleSlot(d, r, DD_RI_CHILD_TABLE));
    }
    // An unset table slot reads as 0 and would otherwise stay in the set as if it were a table id.
    tables.erase(0);
    return 0;
}

// Gives a rule its graph: the graph of the first other rule that names its
// parent table, else the rule's own id; then every rule and table of the
// parent's and the child's earlier graphs joins that graph.
std::uint32_t AssignGraph(CDICTIONARY &d, std::uint32_t ulRule, std::uint32_t ulParent, std::uint32_t ulChild)
{
    std::vector<std::uint32_t> all;
    if (std::uint32_t e = AllRules(d, all)) return e;
    std::uint32_t ulGraph = 0;
    for (std::uint32_t r : all) {
        // The rule itself is skipped so that it cannot pick its own earlier graph as the one to
        // join.
        if (r == ulRule) continue;
        const std::uint32_t g = RuleGraph(d, r);
        // The parent table may stand on either side of the other rule. Rules whose graph is still
        // 0 are passed over, which lets RemoveRefIntegrity rebuild graphs one rule at a time.
        if (g && (RuleSlot(d, r, DD_RI_PARENT_TABLE) == ulParent || RuleSlot(d, r, DD_RI_CHILD_TABLE) == ulParent)) {
            ulGraph = g;
            break;
        }
    }
    // Example: new rule 42 has parent 20, which no other rule names, and child 10, which is in
    // graph 40 through rule 40. The graph becomes 42, and rule 40 with its tables moves from 40 to
    // 42 below.
    if (!ulGraph) ulGraph = ulRule;
    std::set<std::uint32_t> old = {GraphOfTable(d, ulParent), GraphOfTable(d, ulChild)};
    old.erase(0);
    // The target graph is taken out because its members already carry the right id. With parent 11
    // in graph 40 and child 12 in graph 41, the new rule takes 40, the set shrinks to 41, and only
    // the members of 41 are rewritten.
    old.erase(ulGraph);
    if (!old.empty()) {
        std::vector<std::uint32_t> aRules;
        std::set<std::uint32_t> tables;
        // The members are collected completely before the first one is changed, since changing a
        // rule's graph id would alter what this search finds.
        if (std::uint32_t e = CollectGraphs(d, old, aRules, tables)) return e;
        for (std::uint32_t r : aRules)
            if (std::uint32_t e = SetRuleGraph(d, r, ulGraph)) return e;
        for (std::uint32_t t : tables)
            if (std::uint32_t e = SetTableGraph(d, t, ulGraph)) return e;
    }
    // The new rule and its two tables are written explicitly, because a first rule between two
    // tables has no earlier graph through which the code above could reach them.
    if (std::uint32_t e = SetRuleGraph(d, ulRule, ulGraph)) return e;
    if (std::uint32_t e = SetTableGraph(d, ulParent, ulGraph)) return e;
    if (ulChild != ulParent)
        if (std::uint32_t e = SetTableGraph(d, ulChild, ulGraph)) return e;
    return 0;
}

// Whether any key field of the order is empty in the current record.
std::uint32_t KeyHasEmptyField(CTABLE &t, const CINDEX_ORDER &o, bool *pbEmpty)
{
    *pbEmpty = false;
    // One empty column is enough: a two-column key with 7 in the first field and nothing in the
    // second counts as empty, and CheckRIData then does not look it up.
    for (const CINDEX_ORDER::KEY_COLUMN &k : o.keyColumns) {
        bool b = false;
        if (std::uint32_t e = t.IsEmpty(k.usField, &b)) return e;
        if (b) {
            *pbEmpty = true;
            return 0;
        }
    }
    return 0;
}

} // namespace

// These four functions give other source files access to the helpers above, whose unnamed
// namespace keeps them local to this one.
std::uint32_t DdRiSlot(CDICTIONARY &d, std::uint32_t ulId, std::uint16_t usSlot) { return RuleSlot(d, ulId, usSlot); }
std::uint32_t DdRiRuleGraph(CDICTIONARY &d, std::uint32_t ulRule) { return RuleGraph(d, ulRule); }
std::string DdRiName(CDICTIONARY &d, std::uint32_t ulId) { return NameOf(d, ulId); }
std::uint32_t DdRiAllRules(CDICTIONARY &d, std::vector<std::uint32_t> &aRules) { return AllRules(d, aRules); }

// The check of one rule's data: every child key whose fields are all set
// must be a key of the parent's order. Without a fail table the first
// orphan ends it with 5139; with one, orphans move there.
std::uint32_t CDICTIONARY::CheckRIData(CTABLE &, CINDEX_ORDER &pk, CTABLE &child, CINDEX_ORDER &fk,
                                       const char *pszFail)
{
    std::string strFail;
    if (pszFail && *pszFail) {
        // The limit applies to the name as the caller gave it, before a folder or an extension is
        // added.
        if (std::strlen(pszFail) > kMaxFailName) return JexSetLastError(5005, "Fail table path and tablename too large.");
        strFail = pszFail;
        // A bare name is placed in the folder of strNormalPath. If that is /data/main.dic, then
        // orphans becomes /data/orphans.jxb, while a name that holds a slash or backslash keeps
        // its own path.
        if (strFail.find_first_of("\\/") == std::string::npos) {
            std::string strFolder = strNormalPath;
            const std::size_t at = strFolder.find_last_of("\\/");
            strFolder = at == std::string::npos ? std::string() : strFolder.substr(0, at + 1);
            strFail = strFolder + strFail;
        }
        const std::size_t slash = strFail.find_last_of("\\/");
        // The dot is looked for only after the last separator, so a folder such as
        // /data.old/orphans still gets the extension.
        const std::string last = slash == std::string::npos ? strFail : strFail.substr(slash + 1);
        if (!last.empty() && last.find('.') == std::string::npos) strFail += ".jxb";
    }
    CTABLE *pFail = nullptr;
    // Used once both loops are done. The early return for an orphan without a fail table needs no
    // call, because the fail table is first created in the second loop.
    auto closeFail = [&]() {
        if (!pFail) return;
        if (pFail->ucOpenState) pFail->CloseTable();
        VukDeleteObject(pFail);
        pFail = nullptr;
    };
    // The walk only notes the orphans: moving a row while the order is
    // walked would pull the walk's read-ahead from under it.
    std::vector<std::uint32_t> orphans;
    // One byte more than the key length. The whole size is offered to ExtractKey through n, and
    // the lookup then uses the n it reports.
    std::vector<std::uint8_t> key(std::size_t(fk.KeyLength()) + 1);
    std::uint32_t e = fk.GotoTop();
    // A failing step leaves the loop with e set, and that also keeps the second loop from
    // starting, so no row is moved after an incomplete walk.
    while (!e && !child.bEof) {
        bool bEmpty = false;
        if ((e = KeyHasEmptyField(child, fk, &bEmpty))) break;
        if (!bEmpty) {
            std::uint16_t n = std::uint16_t(key.size());
            if ((e = fk.ExtractKey(key.data(), &n))) break;
            bool bFound = false;
            // The child's key bytes are looked up in the parent's order as they are, with no
            // conversion. This is why CreateRefIntegrity insists on equal key lengths and segment
            // counts.
            if ((e = pk.LookupKey(key.data(), n, VUK_KEY_RAW, &bFound))) break;
            if (!bFound) {
                if (strFail.empty()) {
                    char ac[600];
                    std::snprintf(ac, sizeof ac, "The offending foreign key value found in row %u of table \"%s\".",
                                  unsigned(child.ulRecord), NameOf(*this, child.ulDictionaryId).c_str());
                    return JexSetLastError(5139, ac);
                }
                orphans.push_back(child.ulRecord);
            }
        }
        e = fk.Skip(1);
    }
    for (std::size_t i = 0; !e && i < orphans.size(); ++i) {
        // The fail table is created at the first orphan, from the child's own field definitions.
        // Clean data therefore leaves no empty table behind.
        if (!pFail) {
            std::string strFields;
            if ((e = child.GetFieldDefinitionsText(&strFields, false, 0))) break;
            pFail = VukNewObject<CTABLE>(pConnection, strFail.c_str(), nullptr, VUK_TABLE_JXB, 1, 0, 1,
                                         VUK_OPEN_EXCLUSIVE);
            if (!pFail) {
                e = JexSetLastError(5001, nullptr);
                break;
            }
            if ((e = pFail->ulResult)) break;
            // The server wants a block size even for a table without memo fields.
            const std::uint16_t usBlock = child.usMemoBlockSize ? child.usMemoBlockSize : 64;
            if ((e = pFail->CreateFromFieldText(strFields.c_str(), usBlock))) break;
        }
        // The record numbers noted in the walk are used to return to each orphan, independent of
        // the order's position.
        if ((e = child.GotoRecord(orphans[i]))) break;
        if ((e = pFail->AppendRecord())) break;
        if ((e = child.CopyRecordTo(pFail))) break;
        // The copy is flushed to the fail table before the child row is deleted. In the reverse
        // order, an error in between could leave the row in neither table.
        if ((e = pFail->FlushRecord(true))) break;
        if ((e = child.DeleteRecord())) break;
        if ((e = child.FlushRecord(true))) break;
    }
    closeFail();
    return e;
}

std::uint32_t CDICTIONARY::CreateRefIntegrity(const char *pszRule, const char *pszFail, const char *pszParent,
                                              const char *pszPrimary, const char *pszChild, const char *pszChildOrder,
                                              std::uint16_t usUpdate, std::uint16_t usDelete,
                                              const char *pszNoKeyMessage, const char *pszFailMessage,
                                              bool bSkipVerify)
{
    if (bReadOnlyDictionary) return JexSetLastError(5072, "The data dictionary is read only.");
    // Valid codes run from 1 to 4, as in the DD_RI_CASCADE group, and are checked before anything
    // is locked or opened.
    if (usUpdate < 1 || usUpdate > 4) return JexSetLastError(5127, "Parameter 8 is not a valid update rule.");
    if (usDelete < 1 || usDelete > 4) return JexSetLastError(5127, "Parameter 9 is not a valid delete rule.");
    RI_WORK w(*this);
    std::uint32_t ulParent = 0, ulChild = 0;
    if (!pszParent || !FindObject(1, "Table", pszParent, &ulParent))
        return JexSetLastError(5132, "The primary key table name is not in the data dictionary.");
    if (std::uint32_t e = w.Lock(ulParent)) return e;
    if (std::uint32_t e = RequireRights(ulParent, DD_RIGHT_ALTER, nullptr)) return e;
    if (!GotoObjectID(ulParent)) return JexSetInternalError(5131, __FILE__, __LINE__);
    // Info1 of a table object is the id of its primary key order. It is read right after locating
    // the table, since the calls further down move the current object.
    const std::int32_t lParentInfo = CurrentInfo(1);
    if (lParentInfo < 1) return JexSetLastError(5131, "No primary key was found for the given table");
    CTABLE *pParent = nullptr, *pChild = nullptr;
    if (std::uint32_t e = w.OpenExclusive(ulParent, &pParent)) return e;
    if (!pszChild || !FindObject(1, "Table", pszChild, &ulChild))
        return JexSetLastError(5132, "The foreign key table name is not in the data dictionary.");
    if (std::uint32_t e = w.Lock(ulChild)) return e;
    if (std::uint32_t e = RequireRights(ulChild, DD_RIGHT_ALTER, nullptr)) return e;
    // Rights on both tables have been checked by now. From here on the operation also opens other
    // tables of the graphs, for which no right is asked; RI_WORK restores the flag on return.
    bChecksSuspended = true;
    if (std::uint32_t e = w.OpenExclusive(ulChild, &pChild)) return e;
    std::uint32_t ulChildKey = 0;
    if (!pszChildOrder || !FindObject(ulChild, "Key", pszChildOrder, &ulChildKey))
        return JexSetLastError(5132, "The foreign key index is not in the data dictionary.");
    if (pParent->usTableType != VUK_TABLE_JXB)
        return JexSetLastError(5132, "The parent table is not an JXB table. RI is only supported on JXB tables.");
    if (pChild->usTableType != VUK_TABLE_JXB)
        return JexSetLastError(5132, "The child table is not an JXB table. RI is only supported on JXB tables.");
    const std::uint32_t ulParentKey = std::uint32_t(lParentInfo);
    // A table may refer to itself, but only through two different orders. With the same order on
    // both sides, every key would find itself.
    if (ulParentKey == ulChildKey) return JexSetLastError(5127, "Primary key and foreign key cannot be the same key.");
    const std::string strPrimary = NameOf(*this, ulParentKey);
    // The caller's primary key name is optional and serves as a cross-check only. Null or an empty
    // string accepts whichever key the table has as its primary.
    if (pszPrimary && *pszPrimary && strcasecmp(pszPrimary, strPrimary.c_str()) != 0)
        return JexSetLastError(5143, "The primary key name supplied is not the primary index for the table.");
    // The option bits of both keys are joined, so the flag on either one refuses the rule. A key
    // without stored options reads as 0 and passes.
    if ((RuleSlot(*this, ulParentKey, DD_KEY_OPTIONS) | RuleSlot(*this, ulChildKey, DD_KEY_OPTIONS)) & DD_KEY_FTS)
        return JexSetLastError(5143, "Full Text Search (FTS) indexes are not allowed in referential integrity definitions.");
    CINDEX_ORDER *pk = OrderNamed(*pParent, strPrimary);
    CINDEX_ORDER *fk = OrderNamed(*pChild, pszChildOrder);
    if (!pk || !fk) return JexSetLastError(5016, nullptr);
    // Equal length and equal segment count are both needed: two fields of 4 bytes and one field of
    // 8 give the same length but are not the same key.
    if (pk->KeyLength() != fk->KeyLength())
        return JexSetLastError(5143, "The primary key and foreign key are not the same length.");
    if (pk->GetSegmentCount() != fk->GetSegmentCount())
        return JexSetLastError(5143, "The primary key and foreign key do not consist of the same number of fields.");

    // No other user may have a table of the graphs that change open.
    std::set<std::uint32_t> graphs = {GraphOfTable(*this, ulParent), GraphOfTable(*this, ulChild)};
    graphs.erase(0);
    std::vector<std::uint32_t> aRules;
    std::set<std::uint32_t> tables;
    // Collected from the graphs as they are before the rule exists. If neither table has a graph
    // yet, both sets stay empty and only the parent and child are held.
    if (std::uint32_t e = CollectGraphs(*this, graphs, aRules, tables)) return e;
    for (std::uint32_t r : aRules)
        if (std::uint32_t e = w.Lock(r)) return e;
    for (std::uint32_t t : tables) {
        CTABLE *p = nullptr;
        if (std::uint32_t e = w.OpenExclusive(t, &p)) return e;
    }

    if (!bSkipVerify) {
        // A child that is already a parent keeps its rows: moving them away
        // would orphan its own children.
        bool bChildIsParent = false;
        std::vector<std::uint32_t> all;
        if (std::uint32_t e = AllRules(*this, all)) return e;
        for (std::uint32_t r : all) bChildIsParent = bChildIsParent || RuleSlot(*this, r, DD_RI_PARENT_TABLE) == ulChild;
        const bool bFail = pszFail && *pszFail;
        // With the fail table withheld, the first orphan ends the check with 5139 and no row is
        // moved. The check runs before the Relation object is created, so refused data leaves no
        // rule behind.
        if (std::uint32_t e = CheckRIData(*pParent, *pk, *pChild, *fk, bChildIsParent ? nullptr : pszFail)) {
            if (bFail && bChildIsParent) {
                // The text is copied before JexSetLastError replaces it. The error code stays the
                // same and only the message grows.
                const std::string s = std::string(VukGetLastErrorText()) +
                                      " The row could not be moved to the specified fail table because this child "
                                      "table is the parent table in an existing RI definition.";
                return JexSetLastError(e, s.c_str());
            }
            return e;
        }
    }

    std::uint32_t ulRule = 0;
    if (std::uint32_t e = CreateObject(1, "Relation", pszRule ? pszRule : "", nullptr, &ulRule)) return e;
    // The new rule's record is locked too, and RI_WORK releases it with the others.
    if (std::uint32_t e = w.Lock(ulRule)) return e;
    const std::uint16_t usHighest = DdHighestSlot("Relation");
    auto put32 = [&](std::uint16_t usSlot, std::uint32_t v) {
        if (!GotoObjectID(ulRule)) return JexSetLastError(5137, "Unable to locate RI definition after graph update.");
        std::uint8_t auc[4];
        plat::PutU32(auc, v);
        return WriteProperty(ulRule, usHighest, usSlot, auc, 4);
    };
    auto put8 = [&](std::uint16_t usSlot, std::uint16_t v) {
        if (!GotoObjectID(ulRule)) return JexSetLastError(5137, "Unable to locate RI definition after graph update.");
        const std::uint8_t uc = std::uint8_t(v);
        return WriteProperty(ulRule, usHighest, usSlot, &uc, 1);
    };
    auto putText = [&](std::uint16_t usSlot, const char *psz) -> std::uint32_t {
        // An empty text leaves the slot unset instead of storing an empty value. RecreateTableRI
        // passes empty strings for messages the old rule did not have, and they stay absent.
        if (!psz || !*psz) return 0;
        if (!GotoObjectID(ulRule)) return JexSetLastError(5137, "Unable to locate RI definition after graph update.");
        // The terminating zero is stored as part of the text and counts toward the limit.
        const std::size_t n = std::strlen(psz) + 1;
        if (n >= DD_SLOT_UNSET) return JexSetLastError(5127, "The property is too long.");
        return WriteProperty(ulRule, usHighest, usSlot, reinterpret_cast<const std::uint8_t *>(psz), std::uint16_t(n));
    };
    std::uint32_t e = put32(DD_RI_PARENT_TABLE, ulParent);
    if (!e) e = put32(DD_RI_PARENT_ORDER, ulParentKey);
    if (!e) e = put32(DD_RI_CHILD_TABLE, ulChild);
    if (!e) e = put32(DD_RI_CHILD_ORDER, ulChildKey);
    if (!e) e = put8(DD_RI_UPDATE_RULE, usUpdate);
    if (!e) e = put8(DD_RI_DELETE_RULE, usDelete);
    if (!e) e = putText(DD_RI_NO_KEY_MESSAGE, pszNoKeyMessage);
    if (!e) e = putText(DD_RI_FAIL_MESSAGE, pszFailMessage);
    // The graph comes last because AssignGraph may use the rule's id as graph id and compares the
    // table slots of the other rules. The first failing step stops the chain, as each one runs
    // only while e is 0.
    if (!e) e = AssignGraph(*this, ulRule, ulParent, ulChild);
    if (e) {
        // A rule that could not be written whole does not stay half made.
        const std::uint32_t ulKept = VukGetLastErrorValue();
        const std::string strKept = VukGetLastErrorText();
        DeleteObject(ulRule);
        JexSetLastError(ulKept ? ulKept : e, strKept.empty() ? nullptr : strKept.c_str());
    }
    return e;
}

std::uint32_t CDICTIONARY::RemoveRefIntegrity(const char *pszRule)
{
    if (bReadOnlyDictionary) return JexSetLastError(5072, "The data dictionary is read only.");
    RI_WORK w(*this);
    std::uint32_t ulRule = 0;
    if (!pszRule || !FindObject(1, "Relation", pszRule, &ulRule))
        return JexSetLastError(5132, "The referential integrity could not be found.");
    if (std::uint32_t e = w.Lock(ulRule)) return e;
    const std::uint32_t ulParent = RuleSlot(*this, ulRule, DD_RI_PARENT_TABLE);
    const std::uint32_t ulChild = RuleSlot(*this, ulRule, DD_RI_CHILD_TABLE);
    if (std::uint32_t e = RequireRights(ulParent, DD_RIGHT_ALTER, nullptr)) return e;
    if (std::uint32_t e = RequireRights(ulChild, DD_RIGHT_ALTER, nullptr)) return e;
    bChecksSuspended = true;
    const std::uint32_t ulGraph = RuleGraph(*this, ulRule);
    std::vector<std::uint32_t> aRules;
    // The two tables are put in from the start, so they are opened and reset even when the rule
    // carries no graph id.
    std::set<std::uint32_t> tables = {ulParent, ulChild};
    if (ulGraph)
        if (std::uint32_t e = CollectGraphs(*this, {ulGraph}, aRules, tables)) return e;
    tables.erase(0);
    for (std::uint32_t r : aRules)
        if (std::uint32_t e = w.Lock(r)) return e;
    for (std::uint32_t t : tables) {
        CTABLE *p = nullptr;
        if (std::uint32_t e = w.OpenExclusive(t, &p)) return e;
    }
    // All locks and exclusive opens of the graph have succeeded at this point, so a table in use
    // elsewhere stops the removal before anything changes.
    if (std::uint32_t e = DeleteObject(ulRule)) return e;
    aRules.erase(std::remove(aRules.begin(), aRules.end(), ulRule), aRules.end());
    // Every remaining id is cleared before any is assigned again. AssignGraph joins the first rule
    // with a nonzero graph, so old ids would tie together parts that the removed rule used to
    // connect.
    for (std::uint32_t r : aRules)
        if (std::uint32_t e = SetRuleGraph(*this, r, 0)) return e;
    for (std::uint32_t t : tables)
        if (GotoObjectID(t))
            if (std::uint32_t e = SetTableGraph(*this, t, 0)) return e;
    // The rules left may form several graphs now.
    for (std::uint32_t r : aRules) {
        if (!GotoObjectID(r)) return JexSetLastError(5131, "CRI_GRAPH::Remove internal error.");
        const std::uint32_t p = RuleSlot(*this, r, DD_RI_PARENT_TABLE), c = RuleSlot(*this, r, DD_RI_CHILD_TABLE);
        if (!GotoObjectID(p)) return JexSetLastError(5131, "The parent table was not found in the data dictionary.");
        if (!GotoObjectID(c)) return JexSetLastError(5131, "The child table was not found in the data dictionary.");
        // Example: rules 40 (table 1 to 2), 41 (2 to 3) and 42 (3 to 4) share graph 40, and 41 is
        // removed. Rule 40 finds no partner and takes graph 40; rule 42 has parent 3, which rule
        // 40 does not name, and takes graph 42.
        if (std::uint32_t e = AssignGraph(*this, r, p, c)) return e;
    }
    return 0;
}

std::uint32_t CDICTIONARY::VerifyRefIntegrity(std::uint32_t ulOptions)
{
    std::vector<std::uint32_t> all;
    if (std::uint32_t e = AllRules(*this, all)) return e;
    for (std::uint32_t r : all) {
        const std::uint32_t ulParent = RuleSlot(*this, r, DD_RI_PARENT_TABLE);
        const std::uint32_t ulChild = RuleSlot(*this, r, DD_RI_CHILD_TABLE);
        const std::string strPk = NameOf(*this, RuleSlot(*this, r, DD_RI_PARENT_ORDER));
        const std::string strFk = NameOf(*this, RuleSlot(*this, r, DD_RI_CHILD_ORDER));
        DD_TABLE_HOLD parent, child;
        if (std::uint32_t e = OpenTable(ulParent, ulOptions, &parent.t, true, true)) return e;
        CTABLE *pChild = parent.t;
        // For a rule from a table to itself the parent's open table also serves as the child, and
        // no second open takes place.
        if (ulChild != ulParent) {
            if (std::uint32_t e = OpenTable(ulChild, ulOptions, &child.t, true, true)) return e;
            pChild = child.t;
        }
        CINDEX_ORDER *pk = OrderNamed(*parent.t, strPk);
        CINDEX_ORDER *fk = OrderNamed(*pChild, strFk);
        if (!pk || !fk) return JexSetLastError(5016, nullptr);
        // No fail table is given, so verification moves no rows. The first orphan, or any other
        // error, ends the whole run and later rules are not looked at.
        if (std::uint32_t e = CheckRIData(*parent.t, *pk, *pChild, *fk, nullptr)) return e;
    }
    return 0;
}

std::uint32_t CDICTIONARY::IsRIParentTable(std::uint32_t ulTable, bool *pbParent)
{
    *pbParent = false;
    std::vector<std::uint32_t> all;
    if (std::uint32_t e = AllRules(*this, all)) return e;
    // Once a match is found the remaining rules are no longer read, because the left side of the
    // condition is already true.
    for (std::uint32_t r : all) *pbParent = *pbParent || RuleSlot(*this, r, DD_RI_PARENT_TABLE) == ulTable;
    return 0;
}

std::uint32_t CDICTIONARY::IsOrderInRIRule(std::uint32_t ulOrder, bool *pbIn)
{
    *pbIn = false;
    std::vector<std::uint32_t> all;
    // Without this, id 0 would match a rule whose order slot is unset, as such a slot also reads
    // as 0.
    if (ulOrder == 0) return 0;
    if (std::uint32_t e = AllRules(*this, all)) return e;
    for (std::uint32_t r : all)
        *pbIn = *pbIn || RuleSlot(*this, r, DD_RI_PARENT_ORDER) == ulOrder || RuleSlot(*this, r, DD_RI_CHILD_ORDER) == ulOrder;
    return 0;
}

std::uint32_t CDICTIONARY::GetTableRIGraphID(std::uint32_t ulTable, std::uint32_t *pulGraph)
{
    *pulGraph = 0;
    // This separates a missing table, which is error 5131, from a table in no rule, which succeeds
    // with graph 0.
    if (!GotoObjectID(ulTable)) return JexSetLastError(5131, "The table does not exist.");
    *pulGraph = GraphOfTable(*this, ulTable);
    return 0;
}

std::uint32_t CDICTIONARY::GetRefIntegrityProperty(const char *pszRule, std::uint16_t usId, std::uint8_t *pucBuffer,
                                                   std::uint16_t *pusLength)
{
    std::uint32_t ulRule = 0;
    if (!pszRule || !FindObject(1, "Relation", pszRule, &ulRule))
        return JexSetLastError(5132, "The referential integrity could not be found.");
    auto copy = [&](const void *pv, std::uint16_t n) -> std::uint32_t {
        // The length is both input and output: on entry the room in the buffer, afterwards the
        // size needed, also when the call fails with 5005. A caller can thus learn the size and
        // call again.
        const std::uint16_t room = *pusLength;
        *pusLength = n;
        if (room < n) return JexSetLastError(5005, nullptr);
        if (pucBuffer && n) std::memcpy(pucBuffer, pv, n);
        return 0;
    };
    switch (usId) {
    case DD_P_RI_PRIMARY_TABLE:
    case DD_P_RI_PRIMARY_INDEX:
    case DD_P_RI_FOREIGN_TABLE:
    case DD_P_RI_FOREIGN_INDEX: {
        // Property ids are the slot numbers plus 500, so 501 reads slot 1, the parent table id,
        // and returns that object's name. A name of six letters needs seven bytes with its
        // terminator.
        const std::string s = NameOf(*this, RuleSlot(*this, ulRule, std::uint16_t(usId - 500)));
        return copy(s.c_str(), std::uint16_t(s.size() + 1));
    }
    case DD_P_RI_GRAPH: {
        // The length must be exactly 4; a larger buffer is refused as well, and the expected size
        // is handed back.
        if (*pusLength != 4) {
            *pusLength = 4;
            return JexSetLastError(5133, "Expected buffer length is 4.");
        }
        if (!GotoObjectID(ulRule)) return JexSetInternalError(5131, __FILE__, __LINE__);
        std::uint8_t auc[4];
        plat::PutU32(auc, std::uint32_t(CurrentInfo(1)));
        return copy(auc, 4);
    }
    case DD_P_RI_UPDATE_RULE:
    case DD_P_RI_DELETE_RULE: {
        // A rule code is one byte, and only a one-byte buffer takes it.
        if (*pusLength != 1) {
            *pusLength = 1;
            return JexSetLastError(5133, "Expected buffer length is 1.");
        }
        const std::uint8_t uc = std::uint8_t(RuleSlot(*this, ulRule, std::uint16_t(usId - 500)));
        return copy(&uc, 1);
    }
    case DD_P_RI_NO_PKEY_ERROR:
    case DD_P_RI_CASCADE_ERROR: {
        if (!GotoObjectID(ulRule)) return JexSetInternalError(5131, __FILE__, __LINE__);
        // The message is read straight from its slot, so an unset text or a short buffer is
        // answered by ReadProperty's own code instead of being turned into an empty value.
        return ReadProperty(std::uint16_t(usId - 500), pucBuffer, pusLength);
    }
    default:
        return JexSetLastError(5126, "The specified property is not valid for a referential integrity object.");
    }
}

std::uint32_t CDICTIONARY::RecreateTableRI(const char *pszOld, const char *pszNew)
{
    std::uint32_t ulOld = 0;
    std::vector<std::uint32_t> all;
    // The list is taken before any replacement rule is created, so the loop does not come across
    // its own new rules.
    if (std::uint32_t e = AllRules(*this, all)) return e;
    // A table unknown under its old name has no rules to move, which counts as success.
    if (!pszOld || !FindObject(1, "Table", pszOld, &ulOld)) return 0;
    struct MOVED {
        std::string strName, strTemp;
    };
    std::vector<MOVED> moved;
    std::mt19937 rng(std::random_device{}());
    for (std::uint32_t r : all) {
        const std::uint32_t p = RuleSlot(*this, r, DD_RI_PARENT_TABLE), c = RuleSlot(*this, r, DD_RI_CHILD_TABLE);
        if (p != ulOld && c != ulOld) continue;
        MOVED m;
        m.strName = NameOf(*this, r);
        // Eight random letters from A to Z. The replacement needs a name of its own because the
        // old rule still holds the real one until the second loop.
        for (int i = 0; i < 8; ++i) m.strTemp += char('A' + rng() % 26);
        // For a rule from the table to itself both sides become the new name. Orders are carried
        // over by name, so the new table needs orders with the same names.
        const std::string strParent = p == ulOld ? std::string(pszNew) : NameOf(*this, p);
        const std::string strChild = c == ulOld ? std::string(pszNew) : NameOf(*this, c);
        const std::string strPk = NameOf(*this, RuleSlot(*this, r, DD_RI_PARENT_ORDER));
        const std::string strFk = NameOf(*this, RuleSlot(*this, r, DD_RI_CHILD_ORDER));
        const std::uint16_t usUpdate = std::uint16_t(RuleSlot(*this, r, DD_RI_UPDATE_RULE));
        const std::uint16_t usDelete = std::uint16_t(RuleSlot(*this, r, DD_RI_DELETE_RULE));
        auto text = [&](std::uint16_t usSlot) {
            std::vector<std::uint8_t> v(65535);
            // One byte of the buffer is held back, and since the vector starts as zeros the text
            // stays terminated even at full length.
            std::uint16_t n = std::uint16_t(v.size() - 1);
            if (!GotoObjectID(r) || ReadProperty(usSlot, v.data(), &n)) {
                JexClearLastError();
                return std::string();
            }
            return std::string(reinterpret_cast<const char *>(v.data()), strnlen(reinterpret_cast<const char *>(v.data()), n));
        };
        const std::string strNoKey = text(DD_RI_NO_KEY_MESSAGE), strFail = text(DD_RI_FAIL_MESSAGE);
        // Verification is skipped and no fail table is given, so the existing rows are neither
        // checked nor moved while the rule is rebuilt.
        if (std::uint32_t e = CreateRefIntegrity(m.strTemp.c_str(), nullptr, strParent.c_str(), strPk.c_str(),
                                                 strChild.c_str(), strFk.c_str(), usUpdate, usDelete,
                                                 strNoKey.c_str(), strFail.c_str(), true))
            return e;
        moved.push_back(m);
    }
    // Old rules are removed only after all replacements exist, so an error while creating leaves
    // the old ones in place. Removal frees the name, and the replacement can then take it.
    for (const MOVED &m : moved) {
        if (std::uint32_t e = RemoveRefIntegrity(m.strName.c_str())) return e;
        std::uint32_t ulTemp = 0, ulRecord = 0;
        if (!FindObject(1, "Relation", m.strTemp.c_str(), &ulTemp))
            return JexSetLastError(5132, "There is no such named RI object in the data dictionary.");
        if (std::uint32_t e = LockObject(ulTemp, &ulRecord)) return e;
        const std::uint32_t e = SetObjectName(ulTemp, m.strName.c_str());
        // The lock is released before the result of the renaming is tested, so it does not outlast
        // a failure.
        UnlockRecord(ulRecord, false);
        if (e) return e;
    }
    return 0;
}
