// Test builds only: the dictionary-object operations of the script driver
// (dd_objects_driver.h lists them).
#ifdef JEX_FILE_FAULTS
#include "dictionary/dd_objects_driver.h"

#include <cstdio>
#include <cstring>

#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "client/vuk_index.h"
#include "client/vuk_object.h"
#include "client/vuk_string.h"
#include "client/vuk_table.h"
#include "dictionary/cdiction.h"
#include "dictionary/dd_tables.h"
#include "platform/byteorder.h"

namespace {

// Runs one script operation against a dictionary and turns its outcome into one answer line,
// usually the operation's name, the low 16 bits of the status and any output. DdObjectsScriptOp
// tests the name branch by branch; the branch that matches parses words and options, calls the
// engine, fills the answer and returns true. Tables opened under a slot name stay in a map between
// calls, so later operations can write, read or restructure them. Both maps belong to the thread,
// so a script must run on one thread and call DdObjectsScriptEnd there.
thread_local std::map<std::string, CTABLE *> *gpTables = nullptr;
// Holds plain numbers that need no closing, so the end of a script deletes it without walking it,
// unlike gpTables.
thread_local std::map<std::string, std::uint32_t> *gpApiVars = nullptr;

// Creates the map on first use; after DdObjectsScriptEnd has reset the pointer, the next script on
// this thread starts with an empty one.
std::map<std::string, std::uint32_t> &ApiVars()
{
    if (!gpApiVars) gpApiVars = new std::map<std::string, std::uint32_t>;
    return *gpApiVars;
}

std::map<std::string, CTABLE *> &Tables()
{
    if (!gpTables) gpTables = new std::map<std::string, CTABLE *>;
    return *gpTables;
}

// Two lowercase digits per byte, high half first: 0x3A gives "3a". With n = 0 the pointer is not
// read and the result is empty.
std::string Hex(const std::uint8_t *p, std::size_t n)
{
    static const char k[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += k[p[i] >> 4];
        s += k[p[i] & 15];
    }
    return s;
}

// Only the low half of the status is printed, so (7400 << 16) | 5 shows as 5, but the message
// depends on the whole status. The error text is fetched here, so callers build the answer before
// clean-up calls that could replace it.
std::string Answer(const std::string &op, std::uint32_t e, const std::string &rest = std::string())
{
    std::string s = op + " " + std::to_string(e & 0xFFFF);
    if (!rest.empty()) s += " " + rest;
    if (e) s += std::string(" msg=") + VukGetLastErrorText();
    return s;
}

// A property value: null for "unset".
struct VALUE {
    std::vector<std::uint8_t> v;
    // Keeps "unset" (null pointer) apart from an empty value (valid pointer, length 0).
    bool bNull = false;
    // An empty vector's data() may be null, which would read as "unset"; the empty literal gives
    // such a value a non-null pointer.
    const std::uint8_t *Data() const { return bNull ? nullptr : (v.empty() ? reinterpret_cast<const std::uint8_t *>("") : v.data()); }
    // The length is cut to 16 bits, so a value has to stay below 65536 bytes.
    std::uint16_t Length() const { return std::uint16_t(v.size()); }
};

// The prefix picks the encoding. Numbers are parsed with base 0, so 0x10 is 16 and 010 is 8, and
// are then cut to the field's width: u16:65537 stores 1. For a text "ab" the sz: form gives three
// bytes with its NUL, the bare form two.
VALUE ValueOf(const std::string &s, std::string (*text)(const std::string &))
{
    VALUE r;
    if (s == "unset") {
        r.bNull = true;
    } else if (s.rfind("u16:", 0) == 0) {
        r.v.resize(2);
        plat::PutU16(r.v.data(), std::uint16_t(std::stoul(s.substr(4), nullptr, 0)));
    } else if (s.rfind("u32:", 0) == 0) {
        r.v.resize(4);
        plat::PutU32(r.v.data(), std::uint32_t(std::stoul(s.substr(4), nullptr, 0)));
    } else if (s.rfind("sz:", 0) == 0) {
        const std::string t = text(s.substr(3));
        r.v.assign(t.begin(), t.end());
        r.v.push_back(0);
    } else {
        const std::string t = text(s);
        r.v.assign(t.begin(), t.end());
    }
    return r;
}

// "#N" gives N in the pointer's place (ids and field numbers), else the text.
struct NAME_ARG {
    std::string s;
    const char *p = nullptr;
};

// "#7" yields the pointer value 7, a number in disguise that must not be dereferenced. A lone "#"
// has no digits and is treated as text.
NAME_ARG NameArg(const std::string &w, std::string (*text)(const std::string &))
{
    NAME_ARG r;
    if (w.size() > 1 && w[0] == '#') {
        r.p = reinterpret_cast<const char *>(static_cast<std::uintptr_t>(std::stoul(w.substr(1))));
    } else {
        r.s = text(w);
        r.p = r.s.c_str();
    }
    return r;
}

} // namespace

// The last parameter is a non-const reference to the thread's variables, so a call can both read
// them and leave values for later lines.
std::string DdApiCall(std::uint32_t hDictionary, const std::string &strLine, std::map<std::string, std::uint32_t> &vars);

// Acts only on the calling thread's maps. Both pointers are reset, so a second call does nothing
// and a following script starts afresh. The early return covers scripts that never opened a table.
void DdObjectsScriptEnd()
{
    delete gpApiVars;
    gpApiVars = nullptr;
    if (!gpTables) return;
    for (auto &[k, t] : *gpTables) {
        (void)k;
        // A table is closed only while it is open, but its object is deleted either way; the map
        // goes last because it holds the only pointers to them.
        if (t->ucOpenState) t->CloseTable();
        VukDeleteObject(t);
    }
    delete gpTables;
    gpTables = nullptr;
}

// Returns true when the operation is known, even if it failed: the failure is in strOut. False
// leaves strOut untouched, so the caller can tell an unknown name. Numbers go through std::stoul,
// which throws on an empty or non-numeric word, and nothing here catches that.
bool DdObjectsScriptOp(CDICTIONARY &d, const std::string &op, const std::vector<std::string> &a,
                       std::map<std::string, std::string> &opt, std::string (*text)(const std::string &),
                       std::string &strOut)
{
    // The script's dictionary, unless an export switched it to a link of it.
    if (d.pConnection && d.pConnection->HomeDictionary() != &d) {
        // The home dictionary is restored first and pvDictionary set after it, so the assignment
        // to d has the last word.
        d.pConnection->RestoreHomeDictionary();
        d.pConnection->pvDictionary = &d;
    }
    // A missing word reads as an empty string instead of indexing past the end.
    auto arg = [&](std::size_t i) { return i < a.size() ? a[i] : std::string(); };
    auto has = [&](const char *k) { return opt.count(k) != 0; };
    // The default applies only when the option is absent; "key=0" really gives 0. Many callers
    // narrow the result further to 16 or 8 bits.
    auto num = [&](const char *k, std::uint32_t def) { return has(k) ? std::uint32_t(std::stoul(opt[k], nullptr, 0)) : def; };
    // Shared by the property getters. buf=N sets the room offered, and buf=0 passes a null pointer
    // with length 0. The length the engine leaves in n is printed even on error, the bytes only on
    // success, which relies on n then lying within the buffer. A two-byte value 01 00 read by tget
    // answers "tget 0 2 0100".
    auto read = [&](auto fn) {
        std::uint16_t n = std::uint16_t(num("buf", 4000));
        std::vector<std::uint8_t> b(n ? n : 1);
        const std::uint32_t e = fn(n ? b.data() : nullptr, &n);
        std::string rest = std::to_string(n);
        if (!e) rest += " " + Hex(b.data(), n);
        return Answer(op, e, rest);
    };
    if (op == "mkfile") {
        // mkfile PATH type=N text=DEFS (~ for ;) [idx=FILE:TAG:KEY:LEN:KIND:OPT,...] [rows=V1,V2,..]:
        // a free table with index files and rows (the first field's values)
        const std::string strPath = text(arg(0));
        std::string strDefs = has("text") ? text(opt["text"]) : std::string();
        for (char &c : strDefs)
            if (c == '~') c = ';';
        auto *t = VukNewObject<CTABLE>(d.pConnection, strPath.c_str(), nullptr, std::uint16_t(num("type", 3)),
                                       std::uint8_t(num("char", 1)), 0, 1, VUK_OPEN_EXCLUSIVE);
        // 5001 stands for an object that could not be created; otherwise the constructor's own
        // status counts. From here e is carried along, and each step runs only while it is 0.
        std::uint32_t e = t ? t->ulResult : 5001;
        if (!e) e = t->CreateFromFieldText(strDefs.c_str(), std::uint16_t(num("memo", 64)));
        // Empty parts are kept: "1,,3" gives three parts, and an empty list gives one empty part
        // because the loop also runs with at equal to the size. Rows depend on this to express an
        // empty value.
        auto split = [](const std::string &list, char c) {
            std::vector<std::string> v;
            for (std::size_t at = 0; at <= list.size();) {
                std::size_t end = list.find(c, at);
                if (end == std::string::npos) end = list.size();
                v.push_back(list.substr(at, end - at));
                at = end + 1;
            }
            return v;
        };
        // Rows are added before any index file is created, so the indexes are built over a filled
        // table. The first failing step ends the loop with its code in e.
        if (!e && has("rows"))
            for (const std::string &v : split(text(opt["rows"]), ',')) {
                if ((e = t->AppendRecord())) break;
                // An empty value is an empty (NULL) field, not blanks.
                if ((e = v.empty() ? t->SetEmpty(0, false) : t->SetField(0, v.c_str(), std::uint32_t(v.size()), false))) break;
                if ((e = t->FlushRecord(true))) break;
            }
        // One file takes its orders as its next tags.
        std::map<std::string, std::pair<std::uint16_t, std::uint16_t>> files;
        if (!e && has("idx"))
            for (const std::string &spec : split(text(opt["idx"]), ',')) {
                // Commas and colons are separators here, so a key or condition cannot contain
                // either.
                const std::vector<std::string> p = split(spec, ':');
                // The first five parts are required. The sixth defaults to 0, and a seventh, if
                // present, is the condition of the order.
                if (p.size() < 5) {
                    e = 5021;
                    break;
                }
                const std::uint8_t ucKind = std::uint8_t(std::stoul(p[4]));
                std::string strCond;
                if (p.size() > 6) strCond = p[6];
                // The file is created when its name first appears, with that entry's kind. The map
                // then remembers its index number and the next tag.
                if (!files.count(p[0])) {
                    std::uint16_t usIndex = 0;
                    if ((e = t->vqCreateIndex(p[0].c_str(), ucKind, &usIndex))) break;
                    files[p[0]] = {usIndex, 0};
                }
                // The tag counter advances with each entry of the same file:
                // F:T1:A:10:2,F:T2:B:20:2 creates F once and builds tags 0 and 1.
                const std::uint16_t usIndex = files[p[0]].first, usTag = files[p[0]].second++;
                // Kind 1 passes 0xFFFF in place of a tag number.
                if ((e = t->vqBuildIndex(ucKind, usIndex, ucKind == 1 ? 0xFFFF : usTag,
                                         std::uint16_t(p.size() > 5 ? std::stoul(p[5]) : 0), p[1].c_str(),
                                         std::uint16_t(std::stoul(p[3])), p[2].c_str(), strCond.c_str())))
                    break;
            }
        // Built before the table is closed, since closing could replace the error text that Answer
        // reads.
        strOut = Answer(op, e);
        if (t) {
            if (t->ucOpenState) t->CloseTable();
            VukDeleteObject(t);
        }
        return true;
    }
    if (op == "addtable") {
        const std::string strPath = text(arg(0));
        const std::uint16_t usType = std::uint16_t(num("type", 3));
        auto *t = VukNewObject<CTABLE>(d.pConnection, strPath.c_str(), nullptr, usType, std::uint8_t(num("char", 1)), 0,
                                       1, VUK_OPEN_EXCLUSIVE);
        std::uint32_t e = t ? t->ulResult : 5001;
        // The table must already exist, unlike in mkfile, which creates one from field
        // definitions.
        if (!e) e = t->OpenOnServer();
        if (!e && has("idx")) {
            std::string list = text(opt["idx"]);
            for (std::size_t at = 0; !e && at <= list.size();) {
                std::size_t end = list.find(',', at);
                if (end == std::string::npos) end = list.size();
                const std::string f = list.substr(at, end - at);
                at = end + 1;
                // Empty names, as from a trailing comma, are skipped, and the first failure ends
                // the loop.
                if (f.empty()) continue;
                auto *pFile = VukNewObject<CINDEX_FILE>(t, f.c_str(), -1, std::uint16_t(0), false);
                e = pFile ? pFile->ulResult : 5001;
                // Only a failed index file object is deleted here; a good one stays with the table
                // it was created on, which AddTable then receives.
                if (e && pFile) VukDeleteObject(pFile);
            }
        }
        const std::string strName = has("name") ? text(opt["name"]) : std::string();
        const std::string strComment = has("comment") ? text(opt["comment"]) : std::string();
        // An absent name or comment is passed as null, while one given but empty is passed as an
        // empty string.
        if (!e)
            e = d.AddTable(t, has("name") ? strName.c_str() : nullptr, has("comment") ? strComment.c_str() : nullptr,
                           std::uint16_t(num("memo", 0)));
        std::string rest;
        // The table's dictionary id is copied out now, because the object is deleted before the
        // answer is returned.
        if (!e) rest = std::to_string(t->ulDictionaryId);
        const std::string line = Answer(op, e, rest);
        if (t) {
            if (t->ucOpenState) t->CloseTable();
            VukDeleteObject(t);
        }
        strOut = line;
        return true;
    }
    if (op == "opentable") {
        CTABLE *t = nullptr;
        const std::string strName = text(arg(1));
        // Opens for writing, shared and with indexes unless ro=1, excl=1 or idx=0 says otherwise.
        const std::uint32_t e = d.OpenTableByName(strName.c_str(), (num("ro", 0) ? VUK_OPEN_READ_ONLY : 0) |
                                                                       (num("excl", 0) ? VUK_OPEN_EXCLUSIVE : 0),
                                                  num("idx", 1) != 0, &t, true);
        if (!e) {
            // The slot's earlier table is dropped only after the new one has opened, so a failed
            // open leaves the slot as it was. Both are open for a moment.
            auto &m = Tables();
            if (m.count(arg(0))) {
                m[arg(0)]->CloseTable();
                VukDeleteObject(m[arg(0)]);
            }
            m[arg(0)] = t;
            // The slot's handle for the exports of "api" ($SLOT).
            ApiVars()[arg(0)] = t->Handle();
        }
        strOut = Answer(op, e, e ? std::string() : "ro=" + std::to_string((t->ulOptions & VUK_OPEN_READ_ONLY) ? 1 : 0) +
                                                       " orders=" + std::to_string(t->indexOrders.size()) +
                                                       " type=" + std::to_string(t->usTableType));
        return true;
    }
    if (op == "write" || op == "append" || op == "closetable" || op == "count" || op == "field" || op == "restructure") {
        auto &m = Tables();
        // An unknown slot is answered directly with 5023 and no message, as no engine call has set
        // one.
        if (!m.count(arg(0))) {
            strOut = op + " 5023";
            return true;
        }
        CTABLE *t = m[arg(0)];
        std::uint32_t e = 0;
        std::string rest;
        if (op == "closetable") {
            // The object is deleted and the slot erased even when closing fails; the code is still
            // reported. Leaving the entry would make the end of the script touch a deleted table.
            e = t->CloseTable();
            VukDeleteObject(t);
            m.erase(arg(0));
        } else if (op == "append") {
            // The new record is flushed without any field being set; a following write without
            // rec= fills it as the current record.
            e = t->AppendRecord();
            if (!e) e = t->FlushRecord(true);
        } else if (op == "restructure") {
            // restructure SLOT [add=DEFS] [del=NAMES] [change=DEFS] (~ for ;): the table is closed after
            auto defs = [&](const char *k) {
                std::string v = has(k) ? text(opt[k]) : std::string();
                for (char &c : v)
                    if (c == '~') c = ';';
                return v;
            };
            const std::string add = defs("add"), del = defs("del"), change = defs("change");
            // An empty list is passed as null, the same as an absent one.
            e = t->Restructure(add.empty() ? nullptr : add.c_str(), del.empty() ? nullptr : del.c_str(),
                               change.empty() ? nullptr : change.c_str());
            // The table may be open or closed after the call, so its state is tested first. The
            // slot is erased in either case and has to be opened again.
            if (t->ucOpenState) t->CloseTable();
            VukDeleteObject(t);
            m.erase(arg(0));
        } else if (op == "count") {
            e = t->RefreshRecordCount();
            rest = std::to_string(t->ulRecordCount);
        } else {
            std::uint16_t usField = 0;
            const std::string f = text(arg(1));
            // The number found counts from 1, while GetField and SetField take it from 0, hence
            // usField - 1 below: field 1 is index 0. An unknown field skips both branches and is
            // answered with this code.
            e = t->GetFieldNumber(f.c_str(), &usField);
            if (!e && op == "field") {
                if (!(e = t->GotoRecord(std::uint32_t(std::stoul(arg(2)))))) {
                    char ac[300] = {};
                    std::uint32_t n = sizeof ac;
                    e = t->GetField(std::uint16_t(usField - 1), ac, &n, 1);
                    // Bounded by n, since the text need not end in a NUL; trailing blanks are then
                    // trimmed, so "AB  " answers "AB".
                    rest = std::string(ac, strnlen(ac, n));
                    while (!rest.empty() && rest.back() == ' ') rest.pop_back();
                }
            } else if (!e) {
                const std::string v = text(arg(2));
                // Without rec= the value goes to the table's current record.
                if (has("rec")) e = t->GotoRecord(num("rec", 1));
                if (!e) e = t->SetField(std::uint16_t(usField - 1), v.c_str(), std::uint32_t(v.size()), true);
                if (!e) e = t->FlushRecord(true);
                // Drops the pending change, so a failed write does not linger on the record for
                // the next operation.
                if (e) t->CancelUpdate();
            }
        }
        strOut = Answer(op, e, rest);
        return true;
    }
    if (op == "rmtable") {
        strOut = Answer(op, d.RemoveTable(text(arg(0)).c_str(), num("delete", 0) != 0));
        return true;
    }
    if (op == "exists") {
        // The number is the result of the test and not a status, so no message follows it.
        strOut = op + " " + std::to_string(d.TableExists(text(arg(0)).c_str()));
        return true;
    }
    if (op == "opts") {
        DD_OPEN_SETTINGS o;
        o.ulRightsRequested = num("rights", 0);
        // The mere presence of cols= asks for the columns, so cols=0 requests them with no room.
        o.bColumns = has("cols");
        o.usColumnRoom = std::uint16_t(num("cols", 0));
        o.bWantPassword = true;
        const std::uint32_t e = d.GetTableOpenOptions(text(arg(0)).c_str(), 0, o);
        char ac[200];
        std::snprintf(ac, sizeof ac, "type=%u flags=%u id=%u graph=%u missing=0x%X kinds=%u", unsigned(o.usType),
                      unsigned(o.ulFlags), unsigned(o.ulTableId), unsigned(o.ulGraph), unsigned(o.ulRightsMissing),
                      unsigned(o.ulTriggerKinds));
        // The password is reported only as present or not, never by its content.
        strOut = Answer(op, e, std::string(ac) + " path=" + o.strPath + " cols=" + Hex(o.columns.data(), o.columns.size()) +
                                   " pw=" + (o.pszPassword ? "1" : "0"));
        return true;
    }
    // Field operations name a table and a field before the id, so it is word 2 for fget and word 1
    // for tget.
    const std::size_t uIdAt = op[0] == 'f' ? 2 : 1;
    const bool bPropertyOp = op == "tget" || op == "tput" || op == "fget" || op == "fput";
    // Parsed only for the four property operations, because others have text in that place. A
    // missing id is 0. Negative ids work since std::stoul wraps them and the cast keeps 16 bits:
    // -5 becomes 65531.
    const std::uint16_t usId = std::uint16_t(bPropertyOp && a.size() > uIdAt ? std::stoul(a[uIdAt], nullptr, 0) : 0);
    if (op == "tget") {
        const NAME_ARG t = NameArg(arg(0), text);
        strOut = read([&](std::uint8_t *b, std::uint16_t *n) { return d.GetTableProperty(t.p, usId, b, n); });
        return true;
    }
    if (op == "tput") {
        const NAME_ARG t = NameArg(arg(0), text);
        const VALUE v = ValueOf(arg(2), text);
        const std::string strFail = has("fail") ? text(opt["fail"]) : std::string();
        // fail= is passed as null when absent, so an empty text remains distinct from none.
        strOut = Answer(op, d.SetTableProperty(t.p, std::uint16_t(num("opt", 0)), has("fail") ? strFail.c_str() : nullptr,
                                               usId, v.Data(), v.Length()));
        return true;
    }
    if (op == "fget" || op == "fput") {
        const NAME_ARG t = NameArg(arg(0), text), f = NameArg(arg(1), text);
        if (op == "fget") {
            strOut = read([&](std::uint8_t *b, std::uint16_t *n) { return d.GetFieldProperty(t.p, f.p, usId, b, n); });
            return true;
        }
        const VALUE v = ValueOf(arg(3), text);
        const std::string strFail = has("fail") ? text(opt["fail"]) : std::string();
        strOut = Answer(op, d.SetFieldProperty(t.p, f.p, std::uint16_t(num("opt", 0)),
                                               has("fail") ? strFail.c_str() : nullptr, usId, v.Data(), v.Length()));
        return true;
    }
    if (op == "iget" || op == "kget") {
        const NAME_ARG t = NameArg(arg(0), text);
        const std::string o = text(arg(1));
        const std::uint16_t usProp = std::uint16_t(std::stoul(arg(2), nullptr, 0));
        strOut = read([&](std::uint8_t *b, std::uint16_t *n) {
            return op == "iget" ? d.GetIndexFileProperty(t.p, o.c_str(), usProp, b, n)
                                : d.GetIndexProperty(t.p, o.c_str(), usProp, b, n);
        });
        return true;
    }
    if (op == "delindex") {
        strOut = Answer(op, d.DeleteIndex(text(arg(0)).c_str(), text(arg(1)).c_str()));
        return true;
    }
    if (op == "rmindex") {
        strOut = Answer(op, d.RemoveIndexFile(text(arg(0)).c_str(), text(arg(1)).c_str(), num("delete", 0) != 0));
        return true;
    }
    // These helpers handle optional words: txt reads "-" or a missing word as empty, given tells
    // whether it was really supplied, and ptr turns one not supplied into null.
    auto txt = [&](std::size_t i) { return i < a.size() && a[i] != "-" ? text(a[i]) : std::string(); };
    // The result points into the caller's string, which has to outlive the engine call.
    auto ptr = [](const std::string &v, bool bGiven) { return bGiven ? v.c_str() : nullptr; };
    auto given = [&](std::size_t i) { return i < a.size() && a[i] != "-"; };
    if (op == "addview") {
        const std::string c = has("comment") ? text(opt["comment"]) : std::string();
        strOut = Answer(op, d.AddView(txt(0).c_str(), ptr(c, has("comment")), txt(1).c_str()));
        return true;
    }
    if (op == "rmview" || op == "rmproc" || op == "rmtrig") {
        const std::string n = txt(0);
        strOut = Answer(op, op == "rmview" ? d.RemoveView(n.c_str()) : op == "rmproc" ? d.RemoveProcedure(n.c_str())
                                                                                     : d.RemoveTrigger(n.c_str()));
        return true;
    }
    if (op == "vget" || op == "pget" || op == "trget" || op == "lget") {
        const NAME_ARG n = NameArg(arg(0), text);
        const std::uint16_t usProp = std::uint16_t(std::stoul(arg(1), nullptr, 0));
        strOut = read([&](std::uint8_t *b, std::uint16_t *len) {
            return op == "vget"    ? d.GetViewProperty(n.p, usProp, b, len)
                   : op == "pget"  ? d.GetProcedureProperty(n.p, usProp, b, len)
                   : op == "trget" ? d.GetTriggerProperty(n.p, usProp, b, len)
                                   : d.GetLinkProperty(n.p, usProp, b, len);
        });
        return true;
    }
    if (op == "vput" || op == "pput") {
        const std::string n = txt(0);
        const std::uint16_t usProp = std::uint16_t(std::stoul(arg(1), nullptr, 0));
        const VALUE v = ValueOf(arg(2), text);
        strOut = Answer(op, op == "vput" ? d.SetViewProperty(n.c_str(), usProp, v.Data(), v.Length())
                                         : d.SetProcedureProperty(n.c_str(), usProp, v.Data(), v.Length()));
        return true;
    }
    if (op == "addproc") {
        // addproc NAME LIBRARY FUNCTION KIND [in=] [out=] [comment=]
        const std::string i = has("in") ? text(opt["in"]) : std::string(), o = has("out") ? text(opt["out"]) : std::string();
        const std::string c = has("comment") ? text(opt["comment"]) : std::string();
        strOut = Answer(op, d.AddProcedure(txt(0).c_str(), txt(1).c_str(), txt(2).c_str(),
                                           std::uint32_t(std::stoul(arg(3), nullptr, 0)), ptr(i, has("in")),
                                           ptr(o, has("out")), ptr(c, has("comment"))));
        return true;
    }
    if (op == "mktrig") {
        // mktrig NAME TABLE EVENT TYPE CTYPE CONTAINER FUNCTION PRIORITY OPTIONS [comment=]
        auto n = [&](std::size_t k) { return std::uint32_t(std::stoul(arg(k), nullptr, 0)); };
        const std::string c = has("comment") ? text(opt["comment"]) : std::string();
        const std::string container = txt(5), function = txt(6);
        // The order differs from the script's: the comment stands between priority and options. A
        // "-" container arrives as an empty string, a "-" function as null.
        strOut = Answer(op, d.CreateTrigger(txt(0).c_str(), txt(1).c_str(), n(2), n(3), n(4), container.c_str(),
                                            ptr(function, given(6)), n(7), ptr(c, has("comment")), n(8)));
        return true;
    }
    if (op == "mklink") {
        // mklink ALIAS PATH USER PASSWORD OPTIONS ("-" for none)
        const std::string alias = txt(0), path = txt(1), user = txt(2), pw = txt(3);
        // Alias, user and password become null for "-", but the path is passed as a string even
        // when empty.
        strOut = Answer(op, d.SetLink(ptr(alias, given(0)), path.c_str(), ptr(user, given(2)), ptr(pw, given(3)),
                                      std::uint32_t(std::stoul(arg(4), nullptr, 0))));
        return true;
    }
    if (op == "droplink") {
        strOut = Answer(op, d.DropLink(txt(0).c_str(), std::uint16_t(std::stoul(arg(1), nullptr, 0))));
        return true;
    }
    if (op == "links") {
        // Read straight from the dictionary's list in its order; two links answer like "links 2
        // A:5 B:7", alias and user id.
        std::string s;
        for (CDICTIONARY *l : d.links.v) s += " " + l->strLinkAlias + ":" + std::to_string(l->UserId());
        strOut = "links " + std::to_string(d.links.v.size()) + s;
        return true;
    }
    if (op == "linkinfo") {
        // linkinfo N [buf=N]: the connection's count of links and link N
        CCONNECTION *c = d.pConnection;
        // Stays 0 if the count cannot be read, as that call's status is not reported.
        std::uint16_t usCount = 0;
        c->GetLinkCount(&usCount);
        // One byte more than the engine is told about: buf=600 allocates 601 and offers 600, so
        // the last byte stays zero and ends the text.
        std::vector<char> b(num("buf", 600) + 1, 0);
        std::uint16_t n = std::uint16_t(b.size() - 1);
        const std::uint32_t e = c->GetLinkInfo(std::uint16_t(std::stoul(arg(0).empty() ? "0" : arg(0))), b.data(), &n);
        strOut = Answer("linkinfo", e, std::to_string(usCount) + " " + std::to_string(n) + " " +
                                           std::string(b.data(), strnlen(b.data(), b.size())));
        return true;
    }
    if (op == "tempname") {
        char ac[VUK_MAX_PATH + 1] = {};
        const std::uint32_t e = d.pConnection->MakeTempTableName(ac);
        strOut = Answer("tempname", e, ac);
        return true;
    }
    if (op == "api") {
        // api EXPORT ARGS...: the export through its frame on this connection
        std::string line;
        for (const std::string &w : a) line += w + " ";
        // Options are rebuilt from a sorted map, so they follow the words in key order and not as
        // typed.
        for (auto &[k, v] : opt) line += k + "=" + v + " ";
        strOut = DdApiCall(d.pConnection->Handle(), line, ApiVars());
        return true;
    }
    if (op == "constraints") {
        std::vector<std::uint8_t> v;
        std::uint16_t usCount = 0;
        std::uint8_t ucFlag = 0;
        // The flag is received because the call requires it, but it does not appear in the answer.
        const std::uint32_t e = d.GetTableConstraint(text(arg(0)).c_str(), v, &usCount, &ucFlag);
        strOut = Answer(op, e, std::to_string(usCount) + " " + Hex(v.data(), v.size()));
        return true;
    }
    return false;
}

#endif
