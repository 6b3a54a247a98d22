/*
 * Finds and runs the triggers that belong to a record write. The table engine enters through a
 * function pointer set at start-up; PullForConnection turns the connection number into its
 * dictionary connection, and DdPullTrigger takes the cached database, picks the triggers matching
 * event and timing and hands them one by one to Run. Run gets the container, builds the call
 * tables, makes the call and works out the error. The cache is shared between workers under the
 * agent's section; slow work runs outside it on shared_ptr copies, and a changed table is swapped
 * in as a new TRIGGER_TABLE, so running calls keep theirs.
 */
#include "dictionary/dd_triggers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/client_errors.h"
#include "client/jexi.h"
#include "client/vuk_column.h"
#include "client/vuk_connection.h"
#include "client/vuk_object.h"
#include "client/vuk_table.h"
#include "dictionary/cdiction.h"
#include "dictionary/dd_procedures.h"
#include "dictionary/dd_tables.h"
#include "platform/byteorder.h"
#include "platform/sync.h"
#include "runtime/lock_ranks.h"
#include "runtime/server_tables.h"
#include "table/write_back.h"

namespace {

constexpr std::size_t kApiTextMax = 1200;

// strKey is the key into TRIGGER_DATABASE::containers: the resolved path for a library, the
// trigger's own name for a script, the stored container text otherwise. Triggers with the same key
// share one loaded container.
struct TRIGGER {
    std::string strName, strFunction, strKey;
    std::uint32_t ulEvent = 0, ulType = 0, ulContainerType = 0, ulPriority = 0, ulOptions = 0;
    void *pvEntry = nullptr;   // resolved once, under the lists' section
};

struct TRIGGER_TABLE {
    std::uint32_t ulId = 0;
    std::string strName, strPath;
    // Build sets both from the table object's Info values; FieldsOf replaces them with what the
    // opened table itself reports.
    std::uint16_t usType = 3, usCharType = 1;
    std::string strFields;   // field definitions, made on first need
    std::vector<DD_FIELD_AT> aLayout;   // where the fields lie in its records
    // False until FieldsOf has published strFields and aLayout. Once it is true they are read
    // without a lock, so they must not change in this object; DdInvalidateTriggerTable resets a
    // copy instead.
    bool bFields = false;
    std::vector<std::shared_ptr<TRIGGER>> aTriggers;   // by priority
};

struct TRIGGER_DATABASE {
    std::string strPath;
    // Counts registered dictionary objects, starting at 1 for the one that built the database.
    // Running calls are not counted here; their shared_ptr copies keep the memory alive.
    std::uint32_t ulUse = 1;
    std::map<std::uint32_t, std::shared_ptr<TRIGGER_TABLE>> tables;
    std::map<std::string, std::shared_ptr<CFUNCTION_CONTAINER>> containers;
};

// The agent: databases by dictionary path, and the dictionary objects that
// registered one.
struct TRIGGER_AGENT {
    // Besides the maps this covers ulUse, the tables and containers of each database and
    // TRIGGER::pvEntry. The field definitions have their own mutex, gmTableFields.
    plat::CriticalSection cs{LOCK_RANK_LOCKED_LIST, "trigger lists", plat::kLockNoWait};
    std::map<std::string, std::shared_ptr<TRIGGER_DATABASE>> databases;
    // Keyed by address, so DdReleaseTriggerDatabase has to run before a dictionary object is
    // destroyed; a later object at the same address would otherwise be given the old database.
    std::map<const CDICTIONARY *, std::shared_ptr<TRIGGER_DATABASE>> registered;
};

TRIGGER_AGENT &Agent()
{
    static TRIGGER_AGENT *p = new TRIGGER_AGENT;   // lives as long as the process
    return *p;
}

std::uint32_t Fail(std::uint32_t ulCode, const std::string &strText)
{
    JexClearLastError();
    return JexSetLastError(ulCode, strText.c_str());
}

// Adding 1 to the complement gives the two's complement negation, and v & -v keeps the lowest set
// bit: 6 (binary 110) gives 2, an instead-of trigger. Zero stays zero and matches no timing in
// DdPullTrigger.
std::uint32_t LowestBit(std::uint32_t v) { return v & (~v + 1); }

std::uint32_t ReadU32(CDICTIONARY *d, std::uint16_t usSlot)
{
    std::uint8_t ac[4] = {};
    std::uint16_t us = 4;
    const std::uint32_t e = d->ReadProperty(usSlot, ac, &us);
    // A slot that is missing or not four bytes long reads as 0 and leaves no error behind. A
    // trigger without a priority therefore sorts to the front, and one without a type is listed
    // but not fired.
    JexClearLastError();
    return e == 0 && us == 4 ? plat::GetU32(ac) : 0;
}

std::uint32_t ReadText(CDICTIONARY *d, std::uint16_t usSlot, std::string *pOut)
{
    pOut->clear();
    // One byte more than the read may fill, so a terminator remains behind a value of full length.
    std::vector<std::uint8_t> v(262, 0);
    std::uint16_t us = 261;
    std::uint32_t e = d->ReadProperty(usSlot, v.data(), &us);
    if (e == 5005) {
        // A long value (a script) is read again in full.
        JexClearLastError();
        v.assign(std::size_t(us) + 1, 0);
        e = d->ReadProperty(usSlot, v.data(), &us);
    }
    // An unset slot is no failure: the text stays empty and the call succeeds, unlike the other
    // errors, which go back to the caller.
    if (e == 5138) {
        JexClearLastError();
        return 0;
    }
    if (e) return e;
    *pOut = std::string(reinterpret_cast<char *>(v.data()), strnlen(reinterpret_cast<char *>(v.data()), us));
    return 0;
}

std::uint32_t NameOf(CDICTIONARY *d, std::uint32_t ulId, std::string *pOut)
{
    char ac[DD_NAME_WIDTH + 1] = {};
    std::uint16_t us = sizeof ac;
    if (std::uint32_t e = d->GetNameOfObjectID(ulId, ac, &us)) return e;
    *pOut = std::string(ac, strnlen(ac, us));
    return 0;
}

// Reads every Trigger object of the dictionary.
std::uint32_t Build(CDICTIONARY *d, TRIGGER_DATABASE &db)
{
    std::vector<std::uint32_t> ids;
    if (std::uint32_t e = d->ListOfKind(DdKindText(DD_TRIGGER), ids)) return e;
    for (std::uint32_t id : ids) {
        // The property reads below work on the current row, so the position is set anew for each
        // trigger; the first trigger of a table moves it to the table object further down.
        if (d->GotoObjectID(id) != 1) continue;   // gone meanwhile
        auto t = std::make_shared<TRIGGER>();
        // Info1 is taken while the trigger's row is still current.
        const std::uint32_t ulTable = std::uint32_t(d->CurrentInfo(1));
        t->ulEvent = ReadU32(d, DD_TRIG_EVENT_SLOT);
        t->ulType = LowestBit(ReadU32(d, DD_TRIG_TYPE_SLOT));
        t->ulContainerType = ReadU32(d, DD_TRIG_CONTAINER_TYPE_SLOT);
        t->ulPriority = ReadU32(d, DD_TRIG_PRIORITY_SLOT);
        t->ulOptions = ReadU32(d, DD_TRIG_OPTIONS_SLOT);
        std::string container;
        if (std::uint32_t e = ReadText(d, DD_TRIG_CONTAINER_SLOT, &container)) return e;
        // A script trigger has no function to look up, and Run skips GetEntry for it in the same
        // way.
        if (t->ulContainerType != DD_CONTAINER_SQL) {
            if (std::uint32_t e = ReadText(d, DD_TRIG_FUNCTION_SLOT, &t->strFunction)) return e;
        }
        if (std::uint32_t e = NameOf(d, id, &t->strName)) return e;
        t->strKey = t->ulContainerType == DD_CONTAINER_LIBRARY ? DdContainerPath(*d, container)
                    : t->ulContainerType == DD_CONTAINER_SQL   ? t->strName
                                                               : container;
        // The first trigger of a table creates its entry, so a table without Trigger objects has
        // none, and DdPullTrigger answers 5041 for its id.
        std::shared_ptr<TRIGGER_TABLE> &tt = db.tables[ulTable];
        if (!tt) {
            tt = std::make_shared<TRIGGER_TABLE>();
            tt->ulId = ulTable;
            if (std::uint32_t e = NameOf(d, ulTable, &tt->strName)) return e;
            d->GotoObjectID(ulTable);
            std::string path;
            if (std::uint32_t e = ReadText(d, DD_TABLE_PATH, &path)) return e;
            tt->strPath = DdContainerPath(*d, path);
            const std::int32_t lInfo1 = d->CurrentInfo(1);
            tt->usType = lInfo1 == -1 ? 2 : lInfo1 == -2 ? 1 : 3;
            tt->usCharType = (d->CurrentInfo(2) & 2) ? 2 : 1;
        }
        tt->aTriggers.push_back(t);
    }
    // The sort is stable: triggers of equal priority keep the order in which ListOfKind gave them.
    // Priorities 5, 1, 1 run as the second, the third, then the first.
    for (auto &kv : db.tables)
        std::stable_sort(kv.second->aTriggers.begin(), kv.second->aTriggers.end(),
                         [](const auto &a, const auto &b) { return a->ulPriority < b->ulPriority; });
    return 0;
}

std::uint32_t GetDatabase(CDICTIONARY *d, std::shared_ptr<TRIGGER_DATABASE> *pOut)
{
    TRIGGER_AGENT &a = Agent();
    // Three cases follow: this object is already registered; another object of the same path has
    // built the database and it is shared; or nobody has, and it is built here.
    const std::string path = d->strNormalPath;
    {
        plat::CsGuard g(a.cs);
        if (auto it = a.registered.find(d); it != a.registered.end()) {
            *pOut = it->second;
            return 0;
        }
        if (auto it = a.databases.find(path); it != a.databases.end()) {
            ++it->second->ulUse;
            a.registered[d] = it->second;
            *pOut = it->second;
            return 0;
        }
    }
    auto db = std::make_shared<TRIGGER_DATABASE>();
    db->strPath = path;
    // Build reads the dictionary, so it runs with the section free. If it fails nothing is
    // registered, and the next firing tries again.
    if (std::uint32_t e = Build(d, *db)) return e;
    plat::CsGuard g(a.cs);
    // The path is looked up a second time because the section was free during the build. If an
    // entry is there now, this build is dropped and the other one's use count goes up.
    auto it = a.databases.find(path);
    if (it != a.databases.end()) {
        ++it->second->ulUse;   // another build finished first
        db = it->second;
    } else {
        a.databases[path] = db;
    }
    a.registered[d] = db;
    *pOut = db;
    return 0;
}

// A script container: no SQL engine runs scripts yet.
class CSQL_CONTAINER : public CFUNCTION_CONTAINER {
public:
    using CFUNCTION_CONTAINER::CFUNCTION_CONTAINER;
    std::uint32_t Load() override { return 0; }
    void Unload() override {}
    std::uint32_t GetEntry(const char *, void **ppvEntry) override
    {
        *ppvEntry = nullptr;
        return 0;
    }
    std::uint32_t Call(CCONNECTION *, void *, const char *, const char *, std::uint32_t, std::uint32_t,
                       std::uint32_t, std::uint32_t *pulResult) override
    {
        *pulResult = 0;
        // Run ignores the returned status and finds this error through the last-error state, so a
        // script trigger fails the write that fires it.
        return JexSetInternalError(5042, __FILE__, __LINE__);
    }
};

std::uint32_t GetContainer(TRIGGER_DATABASE &db, const TRIGGER &t, std::shared_ptr<CFUNCTION_CONTAINER> *pOut)
{
    TRIGGER_AGENT &a = Agent();
    {
        // Only the lookup is done under the section. Load runs outside it, so two workers may load
        // the same container at once, and the emplace below settles which one stays.
        plat::CsGuard g(a.cs);
        if (auto it = db.containers.find(t.strKey); it != db.containers.end()) {
            *pOut = it->second;
            return 0;
        }
    }
    std::shared_ptr<CFUNCTION_CONTAINER> p;
    switch (t.ulContainerType) {
    case DD_CONTAINER_LIBRARY: p = std::make_shared<CDLL_CONTAINER>(t.strKey.c_str()); break;
    case DD_CONTAINER_COM: p = std::make_shared<CCOM_CONTAINER>(t.strKey.c_str()); break;
    case DD_CONTAINER_SQL: p = std::make_shared<CSQL_CONTAINER>(t.strKey.c_str()); break;
    default: return Fail(5041, "Unknown container type.");
    }
    if (std::uint32_t e = p->Load()) return e;
    plat::CsGuard g(a.cs);
    // emplace leaves an existing entry alone. p is declared before the guard and so destroyed
    // after it: a surplus container goes only once the section has been left.
    auto [it, bNew] = db.containers.emplace(t.strKey, p);
    *pOut = it->second;   // a load that lost the race is unloaded as p goes
    return 0;
}

// A TRIGGER_RECORD_DESC: its image, checked against its size, and the
// fields given apart behind it.
bool ImageOf(const std::uint8_t *p, std::uint32_t ulSize, const std::uint8_t **ppImage, std::uint32_t *pulLength,
             const std::uint8_t **ppApart, std::uint32_t *pulApart)
{
    // Eight bytes are the least possible block: the image length and the count of apart fields,
    // with an image of zero bytes.
    if (!p || ulSize < 8) return false;
    const std::uint32_t ulLength = plat::GetU32(p);
    // Written as a subtraction, since ulLength + 8 could wrap for a huge length. With ulSize 30
    // and length 20 the image takes bytes 4 to 23 and 6 bytes are left for the apart fields, count
    // included.
    if (ulLength > ulSize - 8) return false;
    *ppImage = p + 4;
    *pulLength = ulLength;
    *ppApart = p + 4 + ulLength;
    *pulApart = ulSize - 4 - ulLength;
    return true;
}

// A trigger table is shared by every worker that fires it: its field
// definitions are made outside any section (the open below runs requests)
// and published once under this mutex, and read only after that.
std::mutex gmTableFields;

std::uint32_t FieldsOf(CCONNECTION *c, TRIGGER_TABLE &tt)
{
    std::string strPath;
    std::uint16_t usType = 0, usCharType = 0;
    {
        // The path and types are copied out so that the mutex is free while the table is opened.
        std::lock_guard<std::mutex> g(gmTableFields);
        if (tt.bFields) return 0;
        strPath = tt.strPath;
        usType = tt.usType;
        usCharType = tt.usCharType;
    }
    // The table is open for the write that fires: its locking mode is
    // whichever that open chose.
    JEXHANDLE h = 0;
    std::uint32_t eOpen = JexOpenTable(c->Handle(), strPath.c_str(), nullptr, usType, usCharType, 0, 2, 0, &h);
    // Only 7028 leads to a second try, with 1 in place of 0 as the mode; any other error ends the
    // call at once.
    if (eOpen == 7028) {
        JexClearLastError();
        eOpen = JexOpenTable(c->Handle(), strPath.c_str(), nullptr, usType, usCharType, 1, 2, 0, &h);
    }
    if (eOpen) return eOpen;
    std::uint32_t e = 0;
    std::string strFields;
    std::vector<DD_FIELD_AT> aLayout;
    if (CTABLE *t = static_cast<CTABLE *>(VukLookupHandle(h))) {
        e = t->GetFieldDefinitionsText(&strFields, false, 0);
        usType = t->usTableType;
        usCharType = t->ucCharType;
        for (std::uint16_t f = 0; f < t->usFieldCount; ++f)
            if (const CCOLUMN *col = t->Column(f)) aLayout.push_back({col->GetName(), col->usOffset, col->usLength});
    }
    JexCloseTable(h);
    if (e) return e;
    std::lock_guard<std::mutex> g(gmTableFields);
    // Another worker may have published while this one had the table open. Its values stay,
    // because callers may already be reading those strings without the mutex.
    if (!tt.bFields) {
        tt.strFields = std::move(strFields);
        tt.aLayout = std::move(aLayout);
        tt.usType = usType;
        tt.usCharType = usCharType;
        tt.bFields = true;
    }
    return 0;
}

// The tables of one call and the connection's names of them.
struct RUN_TABLES {
    CCONNECTION *c;
    DD_CALL_TABLE old, fresh, err;
    const char *apszSaved[3];
    explicit RUN_TABLES(CCONNECTION *p) : c(p)
    {
        // A trigger that writes a table can fire another trigger on the same connection. Saving
        // the names here lets the inner call set its own and hand the outer call's back
        // afterwards.
        for (int i = 0; i < 3; ++i) apszSaved[i] = c->apszProcedureTables[i];
    }
    std::uint32_t Drop()
    {
        // The names go back before the tables are dropped, because the connection's pointers lead
        // into the strName of these very objects. All three drops are tried, and the first error
        // is the one reported.
        for (int i = 0; i < 3; ++i) c->apszProcedureTables[i] = apszSaved[i];
        std::uint32_t e = 0;
        for (DD_CALL_TABLE *t : {&old, &fresh, &err})
            if (std::uint32_t x = DdDropCallTable(c, *t); x && !e) e = x;
        return e;
    }
    ~RUN_TABLES() { Drop(); }
};

std::uint32_t Run(CCONNECTION *c, TRIGGER_DATABASE &db, TRIGGER_TABLE &tt, TRIGGER &t, std::uint32_t ulRecord,
                  const std::uint8_t *pucOld, std::uint32_t ulOld, const std::uint8_t *pucNew, std::uint32_t ulNew,
                  std::uint8_t *pucContinue)
{
    // 1-2: the container and the entry.
    std::shared_ptr<CFUNCTION_CONTAINER> container;
    // The local shared_ptr keeps the container alive until Run returns, even if the last
    // dictionary object releases the database during the call.
    if (std::uint32_t e = GetContainer(db, t, &container)) return e;
    void *pvEntry = nullptr;
    {
        plat::CsGuard g(Agent().cs);
        pvEntry = t.pvEntry;
    }
    // The entry is looked up with the section free and then stored in the TRIGGER. Table copies
    // made by an invalidation share their TRIGGER objects, so a resolved entry outlives a
    // restructure.
    if (!pvEntry && t.ulContainerType != DD_CONTAINER_SQL) {
        if (std::uint32_t e = container->GetEntry(t.strFunction.c_str(), &pvEntry)) return e;
        plat::CsGuard g(Agent().cs);
        t.pvEntry = pvEntry;
    }
    // 3: the old, new and error tables.
    RUN_TABLES tables(c);
    const std::uint8_t *pucImage = nullptr;
    std::uint32_t ulLength = 0;
    // With neither record given no field definitions are needed, and the table is not opened for
    // them.
    if (pucOld || pucNew) {
        if (std::uint32_t e = FieldsOf(c, tt)) return e;
    }
    // An absent record leaves its name unset.
    auto make = [&](const std::uint8_t *p, std::uint32_t ulSize, const char *pszKind, DD_CALL_TABLE &out,
                    int iSlot) -> std::uint32_t {
        // Cleared first, so that the trigger can't see a name left over from an outer call on this
        // connection. Slot 0 is the old record, 1 the new one and 2 the error table.
        c->apszProcedureTables[iSlot] = nullptr;
        if (!p) return 0;
        const std::uint8_t *pucApart = nullptr;
        std::uint32_t ulApart = 0;
        if (!ImageOf(p, ulSize, &pucImage, &ulLength, &pucApart, &ulApart))
            return JexSetInternalError(9122, __FILE__, __LINE__);
        if (std::uint32_t e = DdMakeCallTable(c, pszKind, tt.strFields.c_str(), tt.usType, tt.usCharType, pucImage,
                                              ulLength, &out, &tt.aLayout, pucApart, ulApart))
            return e;
        c->apszProcedureTables[iSlot] = out.strName.c_str();
        return 0;
    };
    if (std::uint32_t e = make(pucOld, ulOld, "old", tables.old, 0)) return e;
    if (std::uint32_t e = make(pucNew, ulNew, "new", tables.fresh, 1)) return e;
    if (std::uint32_t e = DdMakeCallTable(c, "error", DD_ERROR_TABLE_FIELDS, 3, 1, nullptr, 0, &tables.err)) return e;
    c->apszProcedureTables[2] = tables.err.strName.c_str();
    // 4: inside an instead-of trigger of this table and event.
    const bool bInstead = t.ulType == DD_TRIGGER_INSTEAD_OF;
    std::uint8_t aucPair[8] = {};
    if (bInstead) {
        // Bytes 0 to 3 hold the table id and byte 4 the low byte of the event; the rest stay zero.
        plat::PutU32(aucPair, tt.ulId);
        aucPair[4] = std::uint8_t(t.ulEvent);
        if (std::uint32_t e = JexSetProperty(c->Handle(), 7, reinterpret_cast<std::uintptr_t>(aucPair))) return e;
    }
    // 5: the call.
    JexClearLastError();
    std::uint32_t ulResult = 0;
    (void)container->Call(c, pvEntry, t.strName.c_str(), tt.strName.c_str(), t.ulEvent, t.ulType, ulRecord,
                          &ulResult);
    // 6: the API's error, else the error table's.
    std::uint32_t ulCode = 0;
    char acText[kApiTextMax + 1] = {};
    std::uint16_t usText = sizeof acText - 1;
    JexGetLastError(&ulCode, acText, &usText);
    std::string text(acText, strnlen(acText, usText));
    std::uint32_t ulErrno = 0;
    std::uint32_t eRead = 0;
    // The error table is read only when the API left no text. A text written by the trigger into
    // its table therefore gives way to an API error that has one.
    if (text.empty()) {
        JexClearLastError();
        std::string fromTable;
        eRead = DdReadErrorTable(c, tables.err, "TrigError", &ulErrno, &fromTable);
        text = fromTable;
    }
    // Settled before the result code is looked at: a trigger returning 7 with no API error and an
    // empty error table has not failed. The 7 only supplies the message when a failure has no text
    // of its own.
    const bool bFailed = ulCode != 0 || ulErrno != 0 || !text.empty();
    if (text.empty() && ulResult)
        text = "The trigger named \"" + t.strName + "\" returned with the error code: " + std::to_string(ulResult);
    // 7-8.
    if (pucContinue) *pucContinue = (bFailed || bInstead) ? 0 : 1;
    if (bInstead) {
        std::uint8_t aucBack[8] = {};
        std::memcpy(aucBack, aucPair, 5);
        JexSetProperty(c->Handle(), 7, reinterpret_cast<std::uintptr_t>(aucBack));
    }
    // 9-10.
    const std::uint32_t eDrop = tables.Drop();
    // The trigger's text is already copied, so errors left by the call or the clean-up can go. A
    // failed read of the error table is reported first, then the trigger's own failure, then a
    // failed drop.
    JexClearLastError();
    if (eRead) return JexSetInternalError(eRead, __FILE__, __LINE__);
    if (bFailed) return Fail(DD_E_TRIGGER, text.empty() ? std::string("Trigger execution failed.") : text);
    if (eDrop) return Fail(eDrop, "Cleaning up in-mem tables.");
    return 0;
}

// The table engine's trigger step: the firing connection's dictionary
// connection runs them; a failure's text becomes the connection's API
// error text, and the status is of the client-API class.
INTERNAL_ERROR PullForConnection(std::uint32_t ulConnection, std::uint32_t ulTableId, std::uint32_t ulRecord,
                                 std::uint8_t ucEvent, std::uint8_t ucTiming, const std::uint8_t *pucOld,
                                 std::uint32_t ulOld, const std::uint8_t *pucNew, std::uint32_t ulNew,
                                 std::uint8_t *pucContinue)
{
    // The firing connection must have a valid dictionary connection; without one the write ends in
    // an error rather than going on without its triggers.
    USER_ENTRY *u = UserEntry(ulConnection);
    if (!u || !u->ulDictConnection || !VukValidateConnectionHandle(u->ulDictConnection)) {
        JexClearLastError();
        return ErrInternal(9122);
    }
    auto *c = static_cast<CCONNECTION *>(VukLookupHandle(u->ulDictConnection));
    if (!c || !c->HasDictionary()) return ErrInternal(9122);
    const std::uint32_t e = DdPullTrigger(c, ulTableId, ulRecord, ucEvent, ucTiming, pucOld, ulOld, pucNew, ulNew,
                                          pucContinue);
    if (!e) return 0;
    std::uint32_t ulCode = 0;
    char ac[USER_API_ERROR_TEXT_SIZE] = {};
    std::uint16_t us = sizeof ac - 1;
    JexGetLastError(&ulCode, ac, &us);
    // Copied into the firing user's entry, because the error was raised in the client API while
    // the engine passes on only a status. That status keeps the low 16 bits of the code.
    std::snprintf(u->szApiErrorText, USER_API_ERROR_TEXT_SIZE, "%s", ac);
    return ErrMake(ERR_CLASS_CLIENT_API, e & 0xFFFF);
}

// The initializer runs during static initialization, so the engine's pointer is set without an
// explicit call.
const bool gbHooked = [] {
    gpfnMovePullTrigger = PullForConnection;
    return true;
}();

} // namespace

std::uint32_t DdPullTrigger(CCONNECTION *c, std::uint32_t ulTableId, std::uint32_t ulRecord, std::uint32_t ulEvent,
                            std::uint32_t ulTiming, const std::uint8_t *pucOld, std::uint32_t ulOld,
                            const std::uint8_t *pucNew, std::uint32_t ulNew, std::uint8_t *pucContinue)
{
    auto *d = c ? static_cast<CDICTIONARY *>(c->pvDictionary) : nullptr;
    if (!d) return Fail(5125, "");
    if (pucContinue) *pucContinue = 1;
    // The trigger's own reads of the dictionary need no rights of the user.
    const bool bVerify = d->bVerifyRights;
    // No return may be added between here and the line that restores the flag; the steps below
    // carry their failure in e instead, so that the user's rights check comes back on each path.
    d->bVerifyRights = false;
    std::shared_ptr<TRIGGER_DATABASE> db;
    std::uint32_t e = GetDatabase(d, &db);
    std::shared_ptr<TRIGGER_TABLE> tt;
    if (!e) {
        plat::CsGuard g(Agent().cs);
        auto it = db->tables.find(ulTableId);
        if (it != db->tables.end()) tt = it->second;
    }
    if (!e && !tt) e = JexSetInternalError(5041, __FILE__, __LINE__);
    if (!e) {
        // The walk needs no section: the functions that change a table's list put a changed copy
        // into the map and leave this object's list as it is.
        for (const std::shared_ptr<TRIGGER> &t : tt->aTriggers) {
            if (t->ulEvent != ulEvent) continue;
            // Timing 1 takes before and instead-of triggers together, in priority order; any other
            // timing value takes the after triggers.
            const bool bRuns = ulTiming == 1 ? (t->ulType == DD_TRIGGER_BEFORE || t->ulType == DD_TRIGGER_INSTEAD_OF)
                                             : t->ulType == DD_TRIGGER_AFTER;
            if (!bRuns) continue;
            // The first failure ends the walk, and triggers of lower rank are not run.
            if ((e = Run(c, *db, *tt, *t, ulRecord, pucOld, ulOld, pucNew, ulNew, pucContinue))) break;
        }
    }
    d->bVerifyRights = bVerify;
    if (e && pucContinue) *pucContinue = 0;
    return e;
}

void DdReleaseTriggerDatabase(const CDICTIONARY *d)
{
    TRIGGER_AGENT &a = Agent();
    // Declared outside the guarded block so that the last map reference is not destroyed under the
    // section: gone is released after the guard.
    std::shared_ptr<TRIGGER_DATABASE> gone;
    {
        plat::CsGuard g(a.cs);
        auto it = a.registered.find(d);
        if (it == a.registered.end()) return;
        std::shared_ptr<TRIGGER_DATABASE> db = it->second;
        a.registered.erase(it);
        if (--db->ulUse == 0) {
            a.databases.erase(db->strPath);
            gone = db;
        }
    }
    // Containers unload outside the section, when the last firing lets go.
}

namespace {

// The database of a dictionary, also when another dictionary object of the
// same file built it (a restructure or a removal runs on the caller's own
// object); under the agent's section.
TRIGGER_DATABASE *DatabaseOf(TRIGGER_AGENT &a, const CDICTIONARY *d)
{
    // The raw pointer is good only while the caller holds the section, because a release on
    // another worker may drop the database as soon as it is free.
    if (auto it = a.registered.find(d); it != a.registered.end()) return it->second.get();
    if (auto it = a.databases.find(d->strNormalPath); it != a.databases.end()) return it->second.get();
    return nullptr;
}

} // namespace

void DdInvalidateTriggerTable(const CDICTIONARY *d, std::uint32_t ulOldId, std::uint32_t ulNewId)
{
    TRIGGER_AGENT &a = Agent();
    plat::CsGuard g(a.cs);
    TRIGGER_DATABASE *pdb = DatabaseOf(a, d);
    if (!pdb) return;
    TRIGGER_DATABASE &db = *pdb;
    auto t = db.tables.find(ulOldId);
    if (t == db.tables.end()) return;
    // Firings already running keep the old copy.
    auto fresh = std::make_shared<TRIGGER_TABLE>(*t->second);
    fresh->ulId = ulNewId;
    fresh->strFields.clear();
    // Makes the next FieldsOf open the table again; it then replaces strFields, aLayout and the
    // types together.
    fresh->bFields = false;
    db.tables.erase(t);
    db.tables[ulNewId] = fresh;
}

std::uint32_t DdDeleteTableTriggers(CDICTIONARY *d, std::uint32_t ulTableId)
{
    std::vector<std::uint32_t> ids;
    if (std::uint32_t e = d->ListOfKind(DdKindText(DD_TRIGGER), ids)) return e;
    // The ids were collected beforehand, so deleting objects here does not disturb the walk.
    for (std::uint32_t id : ids) {
        if (d->GotoObjectID(id) != 1 || std::uint32_t(d->CurrentInfo(1)) != ulTableId) continue;
        if (std::uint32_t e = d->DeleteObject(id)) return e;
    }
    // A table still open with its trigger flags fires none of them any more;
    // firings already running keep their copy.
    TRIGGER_AGENT &a = Agent();
    plat::CsGuard g(a.cs);
    if (TRIGGER_DATABASE *db = DatabaseOf(a, d)) {
        auto t = db->tables.find(ulTableId);
        if (t != db->tables.end()) {
            // An empty entry is left instead of erasing the id: DdPullTrigger returns 0 for a
            // table with no triggers in its list but fails with 5041 for an unknown one.
            auto none = std::make_shared<TRIGGER_TABLE>(*t->second);
            none->aTriggers.clear();
            t->second = none;
        }
    }
    return 0;
}
