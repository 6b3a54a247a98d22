// Test builds only: the "dd_trigger" entry of the test seam, which gives the
// served client a dictionary connection as a dictionary login will, marks an
// open table with its dictionary triggers as a dictionary open will, and
// runs stored procedures on that connection. The dictionary connection stays
// from "attach" to "detach" (or the end of the server). ';'-separated:
//
//   attach PATH                   attach <code>
//   mark TABLEPATH NAME           mark <code> flags=<kinds> options=<options> id=<table id>
//   proc NAME [in=T] [out=T] [value=N]   proc <code> value=<N> [msg=<text>]
//   write PATH TYPE REC FIELD VALUE  write <code>   (on the dictionary connection)
//   detach                        detach 0
#ifdef JEX_FILE_FAULTS
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "client/client_errors.h"
#include "client/jexi.h"
#include "client/vuk_connection.h"
#include "client/vuk_object.h"
#include "dictionary/cdiction.h"
#include "dictionary/dd_procedures.h"
#include "dictionary/dd_tables.h"
#include "dictionary/dd_test_driver.h"
#include "dictionary/dd_triggers.h"
#include "platform/byteorder.h"
#include "platform/sync.h"
#include "runtime/service.h"
#include "runtime/server_tables.h"
#include "table/table_tables.h"
#include "table/work_area.h"

namespace {

struct ATTACHED {
    CCONNECTION *c = nullptr;
    CDICTIONARY *d = nullptr;
    std::uint32_t ulHandle = 0; // c's handle, the user entry's dictionary connection while attached
};
// By served connection; only that connection's worker touches its entry.
std::map<std::uint32_t, ATTACHED> gAttached;
plat::CriticalSection gcsAttached(LOCK_RANK_LOCKED_LIST, "dd_trigger driver", plat::kLockNoWait);

std::string Code(std::uint32_t e)
{
    std::string s = std::to_string(e & 0xFFFF);
    if (e) s += std::string(" msg=") + VukGetLastErrorText();
    return s;
}

// An entry whose connection the server has released (the client went without
// "detach": its disconnect frees the user's dictionary connection) is
// forgotten, never touched.
bool Stale(std::uint32_t ulConnection, const ATTACHED &a)
{
    const USER_ENTRY *u = UserEntry(ulConnection);
    return !u || u->ulDictConnection != a.ulHandle;
}

ATTACHED Find(std::uint32_t ulConnection)
{
    plat::CsGuard g(gcsAttached);
    auto it = gAttached.find(ulConnection);
    if (it == gAttached.end()) return ATTACHED{};
    if (Stale(ulConnection, it->second)) {
        gAttached.erase(it);
        return ATTACHED{};
    }
    return it->second;
}

void Detach(std::uint32_t ulConnection)
{
    ATTACHED a;
    {
        plat::CsGuard g(gcsAttached);
        auto it = gAttached.find(ulConnection);
        if (it == gAttached.end()) return;
        a = it->second;
        gAttached.erase(it);
        if (Stale(ulConnection, a)) return;
    }
    if (USER_ENTRY *u = UserEntry(ulConnection)) u->ulDictConnection = 0;
    a.c->pvDictionary = nullptr;
    VukDeleteObject(a.d);
    VukDeleteObject(a.c);
}

std::uint32_t ReadU32(CDICTIONARY *d, std::uint16_t usSlot)
{
    std::uint8_t ac[4] = {};
    std::uint16_t us = 4;
    const std::uint32_t e = d->ReadProperty(usSlot, ac, &us);
    JexClearLastError();
    return e == 0 && us == 4 ? plat::GetU32(ac) : 0;
}

std::string Run(std::uint32_t ulConnection, const std::string &line)
{
    std::istringstream in(line);
    std::string op;
    in >> op;
    std::vector<std::string> a;
    std::map<std::string, std::string> opt;
    for (std::string w; in >> w;) {
        const auto eq = w.find('=');
        if (eq != std::string::npos) opt[w.substr(0, eq)] = w.substr(eq + 1);
        else a.push_back(w);
    }
    JexClearLastError();
    if (op.empty()) return "";
    if (op == "attach") {
        if (a.empty()) return "attach 5021";
        Detach(ulConnection);
        ATTACHED x;
        x.c = VukNewObject<CCONNECTION>("", "", 2, 0, nullptr, nullptr, 0);
        if (!x.c || x.c->Result()) {
            const std::uint32_t e = x.c ? x.c->Result() : 5001;
            VukDeleteObject(x.c);
            return "attach " + Code(e);
        }
        x.d = VukNewObject<CDICTIONARY>(x.c, nullptr, a[0].c_str(), 0u);
        std::uint32_t e = x.d ? x.d->Open() : 5001;
        if (e) {
            const std::string s = "attach " + Code(e);
            VukDeleteObject(x.d);
            VukDeleteObject(x.c);
            return s;
        }
        x.c->pvDictionary = x.d;
        x.ulHandle = x.c->Handle();
        {
            plat::CsGuard g(gcsAttached);
            gAttached[ulConnection] = x;
        }
        if (USER_ENTRY *u = UserEntry(ulConnection)) u->ulDictConnection = x.c->Handle();
        return "attach 0";
    }
    ATTACHED x = Find(ulConnection);
    if (op == "detach") {
        Detach(ulConnection);
        return "detach 0";
    }
    if (!x.d) return op + " 5125";
    if (op == "mark") {
        if (a.size() < 2) return "mark 5021";
        std::uint32_t ulId = 0;
        if (x.d->FindObject(1, DdKindText(DD_TABLE), a[1].c_str(), &ulId) != 1 || x.d->GotoObjectID(ulId) != 1)
            return "mark 5132";
        const std::uint32_t ulKinds = ReadU32(x.d, DD_TABLE_TRIGGER_KINDS);
        const std::uint32_t ulOptions = ReadU32(x.d, DD_TABLE_TRIGGER_OPTIONS);
        char ac[TBL_MAX_PATH + 1] = {};
        std::snprintf(ac, sizeof ac, "%s", a[0].c_str());
        if (TblResolvePath(ac) != 0) return "mark 5059";
        bool bFound = false;
        plat::CsGuard g(gcsOpenFiles);
        for (std::uint32_t i = 1; i < gulFileTableSize; ++i) {
            OPEN_TABLE &t = gpstFileTable[i];
            if (std::strcmp(t.acTableName, ac) != 0) continue;
            t.ulTriggerFlags = ulKinds;
            t.ulTriggerOptions = ulOptions;
            t.ulDictionaryTableId = ulId;
            bFound = true;
        }
        if (!bFound) return "mark 5059";
        return "mark 0 flags=" + std::to_string(ulKinds) + " options=" + std::to_string(ulOptions) +
               " id=" + std::to_string(ulId);
    }
    if (op == "proc") {
        if (a.empty()) return "proc 5021";
        const std::string in = opt.count("in") ? opt["in"] : "", out = opt.count("out") ? opt["out"] : "";
        std::uint32_t ulValue = opt.count("value") ? std::uint32_t(std::stoul(opt["value"])) : 0;
        const std::uint32_t e = DdExecuteProcedure(x.c, a[0].c_str(), in.empty() ? nullptr : in.c_str(),
                                                   out.empty() ? nullptr : out.c_str(), &ulValue);
        return "proc " + std::to_string(e & 0xFFFF) + " value=" + std::to_string(ulValue) +
               (e ? std::string(" msg=") + VukGetLastErrorText() : std::string());
    }
    if (op == "write") {
        if (a.size() < 5) return "write 5021";
        JEXHANDLE h = 0;
        std::uint32_t e = JexOpenTable(x.c->Handle(), a[0].c_str(), nullptr, std::uint16_t(std::stoul(a[1])), 1, 0, 2,
                                       0, &h);
        const std::uint32_t ulRecord = std::uint32_t(std::stoul(a[2]));
        if (!e) e = JexGotoRecord(h, ulRecord);
        if (!e) e = JexLockRecord(h, ulRecord);
        if (!e) e = JexSetField(h, a[3].c_str(), a[4].c_str(), std::uint32_t(a[4].size()));
        if (!e) e = JexWriteRecord(h);
        const std::string s = "write " + Code(e);
        if (h) JexCloseTable(h);
        return s;
    }
    return op + " 9030";
}

int DdTriggerScript(const char *pszArgument, char *pszOut, unsigned int *puOutLength)
{
    return DdAnswerServed(pszArgument, pszOut, puOutLength, Run);
}

} // namespace

DD_TEST_ENTRY DdFindTriggerTestEntry(const char *pszName)
{
    return pszName && std::strcmp(pszName, "dd_trigger") == 0 ? DdTriggerScript : nullptr;
}

#endif
