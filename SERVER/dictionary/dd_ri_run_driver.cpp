// Test builds only: the "dd_rirun" entry of the test seam. It marks the
// served client's open work areas of a table as a dictionary open will (the
// table's dictionary id, and the request for its rule set-up on the next
// write), and reports the rule graphs the client's dictionary connection
// holds. The dictionary connection is the one "dd_trigger attach" gave the
// client. ';'-separated:
//
//   mark TABLEPATH NAME     mark <code> id=<table id> areas=<work areas marked>
//   graphs [GRAPH]          graphs 0 count=<graphs> attach=<attach count of GRAPH>
//   detach TABLEPATH NAME   detach <code> areas=<work areas detached> (JexSetupRI with 0;
//                           the work areas ask for their set-up again on their next write)
//   perform TABLEPATH NAME RECORD FIELD VALUE | RECORD delete
//                           perform <code> (JexPerformRI on the graph's copy of the table:
//                           the record with FIELD set to VALUE, or deleted)
//   crash POINT N [loss]    crash 0 (arms the named crash point for its N-th pass from
//                           now; with loss the files keep only what was flushed)
//   hold KIND N PATHTEXT    hold 0 (the N-th file call of KIND from now on a path with
//                           PATHTEXT waits until the process ends: a test kills it there)
//   holding                 holding 0 <1 while a call is held, else 0>
//   pause PATHTEXT          pause 0 (the next enforcement on a table whose path contains
//                           PATHTEXT waits between its first read of the record and the
//                           graph's lock)
//   paused                  paused 0 <1 once an enforcement waits there (waits up to 20 s)>
//   resume                  resume 0 (the held enforcement goes on)
#ifdef JEX_FILE_FAULTS
#include <cstdio>
#include <cstring>
#include <exception>
#include <strings.h>
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "client/client_errors.h"
#include "client/jexi.h"
#include "client/vuk_connection.h"
#include "client/vuk_column.h"
#include "client/vuk_object.h"
#include "client/vuk_table.h"
#include "dictionary/cdiction.h"
#include "dictionary/dd_ri_run.h"
#include "dictionary/dd_tables.h"
#include "dictionary/dd_test_driver.h"
#include "platform/crash_point.h"
#include "platform/file_faults.h"
#include "platform/sync.h"
#include "runtime/service.h"
#include "runtime/server_tables.h"
#include "table/table_tables.h"
#include "table/work_area.h"

namespace {

CCONNECTION *DictionaryConnection(std::uint32_t ulConnection)
{
    USER_ENTRY *u = UserEntry(ulConnection);
    if (!u || !u->ulDictConnection || !VukValidateConnectionHandle(u->ulDictConnection)) return nullptr;
    auto *c = static_cast<CCONNECTION *>(VukLookupHandle(u->ulDictConnection));
    return c && c->HasDictionary() ? c : nullptr;
}

std::string Run(std::uint32_t ulConnection, const std::string &line)
{
    std::istringstream in(line);
    std::string op;
    in >> op;
    std::vector<std::string> a;
    for (std::string w; in >> w;) a.push_back(w);
    JexClearLastError();
    if (op.empty()) return "";
    // Faults need no dictionary connection: the holding probe comes from
    // another client while the held one waits.
    if (op == "crash" && a.size() >= 2) {
        if (a.size() > 2 && a[2] == "loss") plat::FileFaultSetPowerLoss(true);
        plat::CrashPointArm(a[0], std::stoull(a[1]));
        return "crash 0";
    }
    if (op == "hold" && a.size() >= 3) {
        plat::FileFault f;
        std::string why;
        if (!plat::FileFaultParse(a[0] + ":" + a[1] + ":hold=600000", &f, &why)) return "hold 5021 " + why;
        plat::FileFaultSetPathFilter(a[2]);
        plat::FileFaultArm(f);
        return "hold 0";
    }
    if (op == "holding") return std::string("holding 0 ") + (plat::FileFaultHolding() ? "1" : "0");
    if (op == "pause" && a.size() == 1) {
        DdRIPauseArm(a[0]);
        return "pause 0";
    }
    if (op == "paused") return std::string("paused 0 ") + (DdRIPauseWait(20000) ? "1" : "0");
    if (op == "resume") {
        DdRIPauseRelease();
        return "resume 0";
    }
    CCONNECTION *c = DictionaryConnection(ulConnection);
    if (!c) return op + " 5125";
    auto *d = static_cast<CDICTIONARY *>(c->pvDictionary);
    // PATH NAME: the table's dictionary id and its resolved path, or the
    // answer of a bad argument.
    std::uint32_t ulId = 0;
    char ac[TBL_MAX_PATH + 1] = {};
    auto table = [&]() -> std::string {
        if (a.size() < 2) return op + " 5021";
        if (d->FindObject(1, DdKindText(DD_TABLE), a[1].c_str(), &ulId) != 1) return op + " 5132";
        std::snprintf(ac, sizeof ac, "%s", a[0].c_str());
        if (TblResolvePath(ac) != 0) return op + " 5059";
        return std::string();
    };
    if (op == "mark") {
        if (std::string bad = table(); !bad.empty()) return bad;
        unsigned uAreas = 0;
        plat::CsGuard g(gcsOpenFiles);
        for (std::uint32_t i = 1; i < gulFileTableSize; ++i) {
            OPEN_TABLE &t = gpstFileTable[i];
            if (std::strcmp(t.acTableName, ac) != 0) continue;
            t.ulDictionaryTableId = ulId;
            for (std::uint32_t k = 1; k < gulWorkAreaTableSize; ++k) {
                WORK_AREA &w = gpstWorkAreaTable[k];
                if (!w.ucInUse || w.ulOwner != ulConnection || w.ulOpenTable != i || w.ulRiTableHandle) continue;
                w.ulLinkedWorkArea = 0xFFFFFFFFu;
                ++uAreas;
            }
        }
        return "mark 0 id=" + std::to_string(ulId) + " areas=" + std::to_string(uAreas);
    }
    if (op == "detach") {
        if (std::string bad = table(); !bad.empty()) return bad;
        std::vector<std::uint32_t> areas;
        {
            plat::CsGuard g(gcsOpenFiles);
            for (std::uint32_t k = 1; k < gulWorkAreaTableSize; ++k) {
                const WORK_AREA &w = gpstWorkAreaTable[k];
                if (w.ucInUse && w.ulOwner == ulConnection && !w.ulRiTableHandle && w.ulLinkedWorkArea &&
                    w.ulLinkedWorkArea != 0xFFFFFFFFu && std::strcmp(gpstFileTable[w.ulOpenTable].acTableName, ac) == 0)
                    areas.push_back(k);
            }
        }
        for (std::uint32_t k : areas) {
            if (const std::uint32_t e = JexSetupRI(c->Handle(), ulId, 0, k))
                return "detach " + std::to_string(e & 0xFFFF) + " msg=" + VukGetLastErrorText();
            gpstWorkAreaTable[k].ulLinkedWorkArea = 0xFFFFFFFFu;
        }
        return "detach 0 areas=" + std::to_string(areas.size());
    }
    if (op == "perform") {
        if (std::string bad = table(); !bad.empty()) return bad;
        CTABLE *t = a.size() >= 4 ? DdRIGraphTable(c, ulId) : nullptr;
        if (!t) return "perform 5018";
        const std::uint32_t ulRecord = std::uint32_t(std::stoul(a[2]));
        if (const std::uint32_t e = t->GotoRecord(ulRecord)) return "perform " + std::to_string(e & 0xFFFF);
        std::vector<char> image(t->pucRecord, t->pucRecord + t->ulRecordLength);
        if (a[3] == "delete") {
            image[0] = char(image[0] | 0x01);
        } else {
            const CCOLUMN *col = nullptr;
            for (const CCOLUMN *k : t->columns)
                if (strcasecmp(k->GetName(), a[3].c_str()) == 0) col = k;
            if (!col || a.size() < 5) return "perform 5021";
            std::memset(&image[col->usOffset], ' ', col->usLength);
            std::memcpy(&image[col->usOffset], a[4].data(), std::min<std::size_t>(a[4].size(), col->usLength));
        }
        const std::uint32_t e = JexPerformRI(t->Handle(), ulRecord, image.data());
        return "perform " + std::to_string(e & 0xFFFF) + (e ? std::string(" msg=") + VukGetLastErrorText() : "");
    }
    if (op == "graphs") {
        const std::uint32_t ulGraph = a.empty() ? 0 : std::uint32_t(std::stoul(a[0]));
        return "graphs 0 count=" + std::to_string(DdRIGraphCount(c)) +
               " attach=" + std::to_string(DdRIGraphAttachCount(c, ulGraph));
    }
    return op + " 9030";
}

// A number that does not parse answers 5021 rather than ending the server.
std::string RunChecked(std::uint32_t ulConnection, const std::string &line)
{
    try {
        return Run(ulConnection, line);
    } catch (const std::exception &) {
        return line.substr(0, line.find(' ')) + " 5021";
    }
}

int DdRiRunScript(const char *pszArgument, char *pszOut, unsigned int *puOutLength)
{
    return DdAnswerServed(pszArgument, pszOut, puOutLength, RunChecked);
}

} // namespace

DD_TEST_ENTRY DdFindRiRunTestEntry(const char *pszName)
{
    return pszName && std::strcmp(pszName, "dd_rirun") == 0 ? DdRiRunScript : nullptr;
}

#endif
