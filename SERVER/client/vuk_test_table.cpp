// The table-object driver of the test seam (test builds only): a test
// library hands it a script of table operations, one a line, and gets one
// answer line per operation. Tables are kept by slot name across calls made
// on the same engine connection, so a test can let another client change a
// table between two calls.
#ifdef JEX_FILE_FAULTS
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "client/client_errors.h"
#include "client/error_codes.h"
#include "client/vuk_connection.h"
#include "client/vuk_table.h"
#include "client/vuk_requests.h"
#include "client/vuk_test_seam.h"
#include "client/vuk_transaction.h"
#include "platform/byteorder.h"
#include "runtime/alloc.h"
#include "platform/sync.h"

// Interprets a script of table operations and answers each with text. JexTestTable checks the
// connection, cuts the script at semicolons and hands each piece to Run with a pointer to the
// current table. Run answers it itself, passes it to RunCreateOp, or offers it to the cipher,
// copy, write and index helpers in that order. Tables live in gSlots, shared between workers under
// gcsSlots and tagged with their connection handle. Opening, creating or using a table makes it
// current; closing or dropping leaves none.
std::string VukTestWriteOp(CTABLE *t, const std::string &op, const std::vector<std::string> &a, bool *pbHandled);
std::string VukTestCipherOp(CTABLE *t, const std::string &op, const std::vector<std::string> &a, bool *pbHandled);
std::string VukTestCopyOp(CTABLE *t, const std::string &op, const std::vector<std::string> &a, bool *pbHandled);
// Index and filter operations (vuk_test_index.cpp).
bool VukTestIndexOp(CCONNECTION *c, CTABLE *t, const std::string &line, std::string *out);

namespace {

// A slot owns its table: replacing it for the same connection, closing it or dropping it deletes
// the object. The handle is compared on lookups, so a script does not pick up another connection's
// table by name.
struct SLOT {
    CTABLE *pTable = nullptr;
    std::uint32_t hConnection = 0;
};

// Held only around the map itself, never while a table talks to the server.
plat::CriticalSection gcsSlots;
// Keyed by slot name alone, not by name and connection.
std::map<std::string, SLOT> gSlots;

// The table goes into the slot of its name; one kept there before for the
// same connection goes.
void Keep(const std::string &slot, CTABLE *p, std::uint32_t hConnection)
{
    CTABLE *pOld = nullptr;
    {
        plat::CsGuard g(gcsSlots);
        SLOT &sl = gSlots[slot];
        if (sl.pTable && sl.hConnection == hConnection) pOld = sl.pTable;
        sl = SLOT{p, hConnection};
    }
    // Runs after the guard's scope has ended and the slot already names the new table, so no later
    // lookup can find the old one.
    VukDeleteObject(pOld);
}

std::string Num(std::uint64_t v) { return std::to_string(v); }

// Record number, then the begin and end flags: "12 0 1" is record 12 with only the end flag set.
std::string Pos(CTABLE *t)
{
    return Num(t->ulRecord) + " " + (t->bBof ? "1" : "0") + " " + (t->bEof ? "1" : "0");
}

// One comparison for LocateTest. usField counts from 0; cOp is '=' or '<', and any other character
// compares as greater-than.
struct LOCATE_TEST {
    CTABLE *pTable;
    std::uint16_t usField;
    char cOp;
    std::string strValue;
};

// Callback given to Locate, with pv pointing to a LOCATE_TEST. It reads the field as text first
// and falls back to a double when the text getter fails; a field that gives neither does not
// match.
bool LocateTest(CTABLE *t, void *pv)
{
    auto *l = static_cast<LOCATE_TEST *>(pv);
    char ac[512];
    std::uint32_t n = sizeof ac;
    if (t->GetString(l->usField, ac, &n, 3)) {
        // Numbers and dates read through the typed getters.
        double d = 0;
        if (t->GetDouble(l->usField, &d)) return false;
        const double v = std::strtod(l->strValue.c_str(), nullptr);
        return l->cOp == '=' ? d == v : l->cOp == '<' ? d < v : d > v;
    }
    const std::string s(ac, n);
    // Numeric fields arrive as text but must be compared by value: as text "10" sorts before "9",
    // as numbers it is greater.
    if (t->columns[l->usField]->usFieldType == VUK_FT_NUMERIC) {
        const double d = std::strtod(s.c_str(), nullptr), v = std::strtod(l->strValue.c_str(), nullptr);
        return l->cOp == '=' ? d == v : l->cOp == '<' ? d < v : d > v;
    }
    // The comparison is bytewise and over the full length, so '=' does not accept a mere prefix:
    // "Smith" does not match "Smi".
    return l->cOp == '=' ? s == l->strValue : l->cOp == '<' ? s < l->strValue : s > l->strValue;
}

// The state RelationKey receives through pv. The field number counts from 0.
struct RELATION_KEY {
    std::uint16_t usField;
};

// Supplies a relation's key: the parent field's raw bytes, unconverted. *pusLength holds the room
// on entry and the key's length on return; after an error it is left as it was.
std::uint32_t RelationKey(CTABLE *pParent, void *pv, std::uint8_t *pucKey, std::uint16_t *pusLength)
{
    auto *k = static_cast<RELATION_KEY *>(pv);
    // GetFieldRaw takes a 32-bit length, so the 16-bit one goes through a local in both
    // directions.
    std::uint32_t n = *pusLength;
    if (std::uint32_t e = pParent->GetFieldRaw(k->usField, pucKey, &n)) return e;
    *pusLength = std::uint16_t(n);
    return 0;
}

// One value of a field read by the named getter, as text.
std::uint32_t Get(CTABLE *t, std::uint16_t f, const std::string &kind, std::uint32_t ulBuffer, std::string *out)
{
    // The extra byte keeps the buffer non-empty when a test asks for buf=0.
    std::vector<char> buf(ulBuffer + 1);
    std::uint32_t e = 0;
    // The length that comes back can exceed the buffer, so the text is cut to ulBuffer while the
    // full number follows the bar: buf=4 on a ten-byte value can answer four characters, then
    // "|10".
    if (kind == "field" || kind == "string" || kind == "trim") {
        std::uint32_t n = ulBuffer;
        e = kind == "field" ? t->GetField(f, buf.data(), &n, 0) : t->GetString(f, buf.data(), &n, kind == "trim" ? 3 : 0);
        *out = std::string(buf.data(), std::min<std::uint32_t>(n, ulBuffer)) + "|" + Num(n);
    } else if (kind == "long") {
        std::int32_t l = 0;
        e = t->GetLong(f, &l);
        *out = std::to_string(l);
    } else if (kind == "longlong") {
        std::int64_t l = 0;
        e = t->GetLongLong(f, &l);
        *out = std::to_string(l);
    } else if (kind == "short") {
        std::int16_t s = 0;
        e = t->GetShort(f, &s);
        *out = std::to_string(s);
    } else if (kind == "double") {
        double d = 0;
        e = t->GetDouble(f, &d);
        char ac[64];
        // Six fixed decimals make the answer independent of the value's size: 1.5 prints as
        // "1.500000".
        std::snprintf(ac, sizeof ac, "%.6f", d);
        *out = ac;
    } else if (kind == "money") {
        std::int64_t m = 0;
        e = t->GetMoney(f, &m);
        *out = std::to_string(m);
    } else if (kind == "date") {
        // The date getter takes a 16-bit length. Without the cap, buf=65536 would wrap to 0.
        std::uint16_t n = std::uint16_t(std::min<std::uint32_t>(ulBuffer, 60000));
        e = t->GetDateText(f, buf.data(), &n);
        *out = std::string(buf.data(), std::min<std::uint32_t>(n, ulBuffer));
    } else if (kind == "julian") {
        std::int32_t l = 0;
        e = t->GetJulian(f, &l);
        *out = std::to_string(l);
    } else if (kind == "ms") {
        std::int32_t l = 0;
        e = t->GetMilliseconds(f, &l);
        *out = std::to_string(l);
    } else if (kind == "logical") {
        std::uint16_t b = 0;
        e = t->GetLogical(f, &b);
        *out = std::to_string(b);
    } else if (kind == "raw") {
        std::uint32_t n = ulBuffer;
        e = t->GetFieldRaw(f, reinterpret_cast<std::uint8_t *>(buf.data()), &n);
        static const char k[] = "0123456789abcdef";
        // The cast to an unsigned byte matters: where char is signed, a byte such as 0xE9 would be
        // negative and index before the digit table.
        for (std::uint32_t i = 0; i < std::min(n, ulBuffer); ++i) {
            *out += k[std::uint8_t(buf[i]) >> 4];
            *out += k[std::uint8_t(buf[i]) & 15];
        }
        *out += "|" + Num(n);
    } else if (kind == "memolen") {
        std::uint32_t n = 0;
        e = t->GetMemoLength(f, &n);
        *out = Num(n);
    } else if (kind == "memotype") {
        std::uint16_t u = 0;
        e = t->GetMemoDataType(f, &u);
        *out = Num(u);
    } else if (kind == "empty") {
        bool b = false;
        e = t->IsEmpty(f, &b);
        *out = b ? "1" : "0";
    } else {
        // An unknown kind is an argument error, and *out stays as the caller passed it.
        e = 5021u;
    }
    return e;
}

// Creation from field-definition texts. A text travels in the script with
// '~' for ';' (the script's own separator) and '_' kept; the answer carries
// the last error's text after the code so that tests see the message.
std::string RunCreateOp(std::uint32_t hConnection, CCONNECTION *c, const std::string &op,
                        const std::vector<std::string> &a, CTABLE **ppCurrent)
{
    // Returns what follows "k=" in the first word that starts with it, or def when none does.
    // Words were split at whitespace, so a value cannot contain a blank.
    auto arg = [&](const char *k, const std::string &def = "") {
        const std::string p = std::string(k) + "=";
        for (const auto &w : a)
            if (w.compare(0, p.size(), p) == 0) return w.substr(p.size());
        return def;
    };
    // Reads the last error's text at the time of the call, so it has to run before anything that
    // resets that text. The message is added only when there is one.
    auto fail = [&](std::uint32_t e) {
        const char *t = VukGetLastErrorText();
        return op + " " + Num(e) + (t && *t ? std::string(" ") + t : std::string());
    };
    CTABLE *t = *ppCurrent;
    if (op == "mktable") {
        // mktable SLOT PATH type=N text=A,C,10~B,N,5,2
        if (a.size() < 3) return op + " 5021";
        std::string text = arg("text");
        std::replace(text.begin(), text.end(), '~', ';');
        const std::uint16_t usType = std::uint16_t(std::stoul(arg("type", "1")));
        CTABLE *p = VukNewObject<CTABLE>(c, a[1].c_str(), "", usType, std::uint8_t(std::stoul(arg("char", "1"))),
                                         std::uint8_t(0), std::uint8_t(2), VUK_OPEN_EXCLUSIVE);
        if (!p) return op + " 5001";
        // The constructor reports through ulResult, and the creation request is made only when
        // that is 0.
        std::uint32_t e = p->ulResult;
        // The block size follows the table type: type=2 passes 64, type=3 passes 8, any other type
        // 512.
        if (!e) e = p->CreateFromFieldText(text.c_str(), usType == 3 ? 8 : usType == 2 ? 64 : 512);
        if (e) {
            // The table is in no slot yet, so this function is its only owner and must delete it.
            VukDeleteObject(p);
            return fail(e);
        }
        // Done only after success: a failed mktable leaves the slot's earlier table in place. Keep
        // may delete the table that was current, so *ppCurrent has to be replaced straight after.
        Keep(a[0], p, hConnection);
        *ppCurrent = p;
        return op + " 0 fields=" + Num(p->usFieldCount) + " length=" + Num(p->ulRecordLength);
    }
    // mktable works without a current table; all the operations below read t and need one.
    if (!t) return op + " 5018";
    if (op == "deftext") {
        // deftext [keep] [field=N]
        std::string text;
        const bool bKeep = std::find(a.begin(), a.end(), "keep") != a.end();
        const std::uint32_t e = t->GetFieldDefinitionsText(&text, bKeep, std::uint16_t(std::stoul(arg("field", "0"))));
        return e ? fail(e) : op + " 0 " + text;
    }
    if (op == "convert") {
        // convert PATH type=N: a new table of the type, closed again
        if (a.empty()) return op + " 5021";
        CTABLE *p = nullptr;
        // The new table comes back through p and is owned here. It never enters a slot, and the
        // current table stays current.
        const std::uint32_t e = t->GetFieldDefinitionText(a[0].c_str(), std::uint16_t(std::stoul(arg("type", "1"))), &p);
        if (e) return fail(e);
        // Taken before the object is deleted, because the answer is put together afterwards.
        const std::string fields = Num(p->usFieldCount);
        const std::uint32_t ec = p->CloseTable();
        VukDeleteObject(p);
        return op + " " + Num(ec) + " fields=" + fields;
    }
    if (op == "rowcrc") {
        // rowcrc [opt=N]: the record checksum as the API answers it
        std::uint32_t ul = 0;
        const std::uint32_t e = t->GetRecordCRC(&ul, std::uint16_t(std::stoul(arg("opt", "1"))));
        return e ? fail(e) : op + " 0 " + Num(ul);
    }
    if (op == "keycol") {
        // keycol [room=N]
        char ac[2048] = {};
        // us is the room on entry and the text's length on return. The room is capped at the
        // array, so room=5000 passes 2048.
        std::uint16_t us = std::uint16_t(std::min<unsigned long>(std::stoul(arg("room", "2000")), sizeof ac));
        const std::uint32_t e = t->GetKeyColumn(ac, &us);
        // A failure still reports the length, so a test that gives too little room sees what the
        // call left in us.
        return e ? fail(e) + " len=" + Num(us) : op + " 0 " + std::string(ac, us);
    }
    if (op == "copytable") {
        // copytable PATH [type=N] [opt=N]: a new table with this table's records
        if (a.empty()) return op + " 5021";
        const std::uint32_t e = t->CopyTable(std::uint16_t(std::stoul(arg("opt", "1"))), a[0].c_str(),
                                             std::uint16_t(std::stoul(arg("type", "0"))), nullptr);
        return e ? fail(e) : op + " 0 " + Pos(t);
    }
    if (op == "copyto") {
        // copyto SLOT [opt=N] [max=N] [convert]: this table's records appended to a kept table
        if (a.empty()) return op + " 5021";
        CTABLE *pDest = nullptr;
        {
            // The guard covers the lookup only and is gone before records are copied. A slot of
            // that name held for another connection counts as not found.
            plat::CsGuard g(gcsSlots);
            auto it = gSlots.find(a[0]);
            if (it != gSlots.end() && it->second.hConnection == hConnection) pDest = it->second.pTable;
        }
        if (!pDest) return op + " 5018";
        // Without max the limit passed is -1. The answer counts the destination's records, not
        // just those added by this copy.
        const std::uint32_t e =
            t->CopyRecords(std::uint16_t(std::stoul(arg("opt", "1"))), pDest, nullptr,
                           std::find(a.begin(), a.end(), "convert") != a.end(), std::stol(arg("max", "-1")));
        return e ? fail(e) : op + " 0 count=" + Num(pDest->ulRecordCount);
    }
    // Only reindex takes an argument, page=N. Count and position are read after the call, so they
    // show the table as the operation left it.
    if (op == "pack" || op == "zap" || op == "reindex") {
        const std::uint32_t e = op == "pack" ? t->Pack()
                                : op == "zap" ? t->Zap()
                                              : t->Reindex(std::uint32_t(std::stoul(arg("page", "0"))), nullptr);
        return e ? fail(e) : op + " 0 count=" + Num(t->ulRecordCount) + " " + Pos(t);
    }
    if (op == "restructure") {
        // restructure [add=..] [del=..] [change=..] ('~' for ';'): the table is closed after
        auto list = [&](const char *k) {
            std::string v = arg(k);
            std::replace(v.begin(), v.end(), '~', ';');
            return v;
        };
        // The strings made by list live until the end of this full expression, so their c_str
        // pointers hold throughout the call.
        const std::uint32_t e = t->Restructure(list("add").c_str(), list("del").c_str(), list("change").c_str());
        return e ? fail(e) : op + " 0";
    }
    // copystruct PATH
    if (a.empty()) return op + " 5021";
    // Reached for copystruct alone, since Run forwards a fixed set of names and the others have
    // returned by now. An operation added to that set needs its own branch above.
    const std::uint32_t e = t->CopyStructure(a[0].c_str());
    return e ? fail(e) : op + " 0";
}

// Runs one operation: the first word names it, the rest are its arguments. The order of the tests
// matters: operations that work without a current table come before the null check on t, those
// that use it come after. The answer has no final newline; JexTestTable adds it.
std::string Run(std::uint32_t hConnection, CCONNECTION *c, const std::string &line, CTABLE **ppCurrent)
{
    std::istringstream in(line);
    std::string op;
    in >> op;
    std::vector<std::string> a;
    for (std::string w; in >> w;) a.push_back(w);
    auto arg = [&](const char *k, const std::string &def = "") {
        const std::string p = std::string(k) + "=";
        for (const auto &w : a)
            if (w.compare(0, p.size(), p) == 0) return w.substr(p.size());
        return def;
    };
    auto has = [&](const char *w) {
        for (const auto &x : a)
            if (x == w) return true;
        return false;
    };
    auto res = [](std::uint32_t e) { return Num(e); };
    CTABLE *t = *ppCurrent;

    if (op == "open") {
        // open SLOT PATH type=N [excl] [ro] [oem] [opts=OPTIONS] [lock=L] [alias=A] [rights=R] [dd=ID]
        // (dd: a dictionary's table, opened as the dictionary opens it)
        if (a.size() < 2) return "open 5021";
        const std::string slot = a[0];
        // The option words and the number in opts are combined by OR, so "excl opts=0x10" sets
        // both. The number may be decimal or hexadecimal.
        std::uint32_t ulOptions = has("excl") ? VUK_OPEN_EXCLUSIVE : 0;
        if (has("ro")) ulOptions |= VUK_OPEN_READ_ONLY;
        ulOptions |= std::uint32_t(std::stoul(arg("opts", "0"), nullptr, 0));
        const std::uint16_t usType = std::uint16_t(std::stoul(arg("type", "1")));
        const std::uint8_t ucLock = std::uint8_t(std::stoul(arg("lock", "0")));
        const std::string alias = arg("alias");
        const std::uint8_t ucRights = std::uint8_t(std::stoul(arg("rights", "2")));
        const std::uint8_t ucChars = has("oem") ? 2 : 1;
        CTABLE *p = VukNewObject<CTABLE>(c, a[1].c_str(), alias.c_str(), usType, ucChars, ucLock, ucRights,
                                         ulOptions);
        if (!p) return "open 5001";
        std::uint32_t e = p->ulResult;
        // Has to be set before OpenOnServer, since the open is where a dictionary's table is told
        // from a free one.
        p->ulDictionaryId = std::uint32_t(std::stoul(arg("dd", "0")));
        if (!e) e = p->OpenOnServer();
        // A failed open deletes only the new object; the slot and the current table stay as they
        // were.
        if (e) {
            VukDeleteObject(p);
            return "open " + res(e);
        }
        // If SLOT already held this connection's current table, Keep deletes it, and the
        // assignment that follows is what stops *ppCurrent from pointing to it.
        Keep(slot, p, hConnection);
        *ppCurrent = p;
        // Every tag is followed by a comma, the last one too: two orders read "tags=NAME,CITY,",
        // and none gives an empty list.
        return "open 0 fields=" + Num(p->usFieldCount) + " count=" + Num(p->ulRecordCount) + " orders=" +
               Num(p->orders.size()) + " alias=" + p->szAlias + " " + Pos(p) + " tags=" +
               [p] {
                   std::string s;
                   for (const VUK_ORDER &o : p->orders) s += std::string(o.szTag) + ",";
                   return s;
               }();
    }
    if (op == "create") {
        // create SLOT PATH fields=NAME:C:10,AGE:N:3:0 (a dBASE III table)
        if (a.size() < 2) return "create 5021";
        // Builds the table header by hand: 32 bytes, then 32 for each field, then the 0x0D that
        // ends the field list.
        std::vector<std::uint8_t> img(32, 0);
        img[0] = 3;
        img[1] = 124;   // last update 2024-01-01: a header of valid date bytes
        img[2] = 1;
        img[3] = 1;
        // Starts at 1 for the deletion flag in front of each record: NAME:C:10,AGE:N:3:0 gives 1 +
        // 10 + 3 = 14.
        std::uint16_t usRecord = 1;
        std::istringstream fs(arg("fields"));
        for (std::string f; std::getline(fs, f, ',');) {
            std::istringstream ps(f);
            std::string name, type, len, dec;
            std::getline(ps, name, ':');
            std::getline(ps, type, ':');
            std::getline(ps, len, ':');
            std::getline(ps, dec, ':');
            std::uint8_t d[32] = {};
            // At most 10 bytes of the name are copied, so the eleventh stays zero and ends it.
            std::memcpy(d, name.data(), std::min<std::size_t>(name.size(), 10));
            d[11] = std::uint8_t(type.empty() ? 'C' : type[0]);
            // Type and decimals have defaults but the length has none: stoul throws on an empty
            // text. It is stored in one byte, so 255 is the largest that fits.
            d[16] = std::uint8_t(std::stoul(len));
            d[17] = std::uint8_t(dec.empty() ? 0 : std::stoul(dec));
            usRecord = std::uint16_t(usRecord + d[16]);
            img.insert(img.end(), d, d + 32);
        }
        img.push_back(0x0D);
        // The header length at offset 8 and the record length at offset 10 are known only after
        // the loop. Two fields make a header of 32 + 64 + 1 = 97 bytes.
        plat::PutU16(img.data() + 8, std::uint16_t(img.size()));
        plat::PutU16(img.data() + 10, usRecord);
        CTABLE *p = VukNewObject<CTABLE>(c, a[1].c_str(), "", std::uint16_t(1), std::uint8_t(1), std::uint8_t(0),
                                         std::uint8_t(2), std::uint32_t(0));
        if (!p) return "create 5001";
        std::uint32_t e = p->ulResult;
        if (!e) e = p->vqCreateTable(img.data(), std::uint16_t(img.size()), 512);
        if (e) {
            VukDeleteObject(p);
            return "create " + res(e);
        }
        Keep(a[0], p, hConnection);
        *ppCurrent = p;
        return "create 0 fields=" + Num(p->usFieldCount) + " " + Pos(p);
    }
    // Forwarded ahead of the null check on t because mktable needs no current table; RunCreateOp
    // makes that check for the others.
    if (op == "mktable" || op == "convert" || op == "copystruct" || op == "deftext" || op == "rowcrc" ||
        op == "keycol" || op == "copytable" || op == "copyto" || op == "restructure" ||
        op == "pack" || op == "zap" || op == "reindex")
        return RunCreateOp(hConnection, c, op, a, ppCurrent);
    // The handle is compared as well as the name, so a slot held for another connection answers
    // 5018 just as a missing one does.
    if (op == "use") {
        plat::CsGuard g(gcsSlots);
        auto it = gSlots.find(a.empty() ? "" : a[0]);
        if (it == gSlots.end() || it->second.hConnection != hConnection) return "use 5018";
        *ppCurrent = it->second.pTable;
        return "use 0";
    }
    if (op == "close") {
        if (!t) return "close 5018";
        // The order matters: the close's result is saved first, the slot is removed next so that
        // no lookup finds the table, and the object is deleted last.
        const std::uint32_t e = t->CloseTable();
        {
            plat::CsGuard g(gcsSlots);
            // Searched by pointer, as the script names no slot here. The loop must stop at the
            // erase, which makes the iterator invalid.
            for (auto it = gSlots.begin(); it != gSlots.end(); ++it)
                if (it->second.pTable == t) {
                    gSlots.erase(it);
                    break;
                }
        }
        VukDeleteObject(t);
        *ppCurrent = nullptr;
        return "close " + res(e);
    }
    if (op == "drop") {
        // Every table kept for this connection goes.
        std::vector<CTABLE *> gone;
        {
            plat::CsGuard g(gcsSlots);
            for (auto it = gSlots.begin(); it != gSlots.end();) {
                if (it->second.hConnection == hConnection) {
                    gone.push_back(it->second.pTable);
                    // erase returns the next entry, so the loop advances in one branch or the
                    // other but not in both.
                    it = gSlots.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // The tables were gathered under the guard and left the map there; they are deleted once
        // it is released.
        for (CTABLE *p : gone) VukDeleteObject(p);
        *ppCurrent = nullptr;
        return "drop 0";
    }
    // Stands before the null check, so t may be null when it reaches the helper. The handled flag
    // is not looked at: the helper's answer is final.
    if (op == "rules") {
        bool bHandled = false;
        return VukTestWriteOp(t, op, a, &bHandled);
    }
    if (op == "history") {
        // Every exchange of the connection is kept from now on, until an
        // exchange of a code is asked for.
        static std::map<std::uint32_t, std::vector<VUK_EXCHANGE>> histories;   // under gcsSlots
        plat::CsGuard g(gcsSlots);
        // A map's elements keep their address when others are added, so the pointer given to the
        // connection stays good while other connections add their own. Asking again empties the
        // list.
        std::vector<VUK_EXCHANGE> &v = histories[hConnection];
        v.clear();
        c->pHistory = &v;
        return "history 0";
    }
    if (op == "exchange") {
        // What the connection's last request sent and got back, as hex; with
        // a code, the last request of that code since "history".
        const VUK_EXCHANGE *pFound = &c->stLastExchange;
        // The code is compared with the first byte of each request header. The loop does not stop
        // at a match, so the last such request wins.
        if (!a.empty()) {
            pFound = nullptr;
            const int iCode = std::stoi(a[0]);
            if (c->pHistory)
                for (const VUK_EXCHANGE &x : *c->pHistory)
                    if (x.usRequestHeaderLength && x.aucRequestHeader[0] == iCode) pFound = &x;
            // Recording ends here, but the list itself stays in histories, so pFound is still good
            // below. A second "exchange" with a code answers 5041 until "history" runs again.
            c->pHistory = nullptr;
            if (!pFound) return "exchange 5041";
        }
        auto hex = [](const void *pv, std::size_t n) {
            static const char k[] = "0123456789abcdef";
            std::string h;
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint8_t b = static_cast<const std::uint8_t *>(pv)[i];
                h += k[b >> 4];
                h += k[b & 15];
            }
            // A dash stands for no bytes, so the answer has four blank-separated parts in each
            // case.
            return h.empty() ? std::string("-") : h;
        };
        const VUK_EXCHANGE &x = *pFound;
        return "exchange " + hex(x.aucRequestHeader, x.usRequestHeaderLength) + " " +
               hex(x.strRequestData.data(), x.strRequestData.size()) + " " +
               hex(x.aucReplyHeader, x.usReplyHeaderLength) + " " + hex(x.strReplyData.data(), x.strReplyData.size());
    }
    // Past this line t is not null, and the branches below rely on it.
    if (!t) return op + " 5018";
    // Read once at the start of the operation. Null means natural order, which is what "order 0"
    // sets.
    const VUK_ORDER *pOrder = t->pCurrentOrder;
    if (op == "index") {
        const std::uint8_t ucKind = std::uint8_t(std::stoul(arg("kind", "1")));
        const std::uint16_t usOrders = std::uint16_t(std::stoul(arg("orders", "1")));
        // The file name must be the first word, ahead of options such as kind=2. The orders are
        // listed after a failure too, which shows what the table has then.
        const std::uint32_t e = a.empty() ? 5021 : t->OpenIndexFile(a[0].c_str(), ucKind, usOrders);
        std::string tags;
        for (const VUK_ORDER &o : t->orders) tags += std::string(" ") + o.szTag;
        return "index " + res(e) + " orders=" + Num(t->orders.size()) + tags;
    }
    if (op == "order") {
        // order 0 (natural), order N (1-based) or order TAG
        if (a.empty() || a[0] == "0") {
            t->pCurrentOrder = nullptr;
            return "order 0";
        }
        // A first character from 1 to 9 makes the argument a position: "order 2" picks orders[1].
        // A tag that begins with such a digit can therefore be chosen only by its position.
        if (a[0][0] >= '1' && a[0][0] <= '9') {
            const std::size_t k = std::stoul(a[0]);
            if (k > t->orders.size()) return "order 5093";
            t->pCurrentOrder = &t->orders[k - 1];
            return std::string("order 0 ") + t->pCurrentOrder->szTag;
        }
        const VUK_ORDER *o = t->FindOrder(a[0].c_str());
        if (!o) return "order 5093";
        t->pCurrentOrder = o;
        return std::string("order 0 ") + o->szTag;
    }
    // Each answer is built after the operation ran: the operands of one
    // expression are not evaluated in order.
    if (op == "ra") {
        // The answer shows the capacity the table holds afterwards, which need not be the number
        // asked for.
        const std::uint32_t e = t->SetReadAheadCapacity(std::uint16_t(std::stoul(a.at(0))));
        return "ra " + res(e) + " " + Num(t->usReadAheadCapacity);
    }
    if (op == "cache") return "cache " + res(t->CreateRecordCache());
    if (op == "top" || op == "bottom" || op == "goto") {
        const std::uint32_t e = op == "top"      ? t->GotoTop(pOrder)
                                : op == "bottom" ? t->GotoBottom(pOrder)
                                                 : t->GotoRecord(std::uint32_t(std::stoul(a.at(0))));
        return "pos " + res(e) + " " + Pos(t);
    }
    if (op == "skip") {
        const std::uint32_t e = t->Skip(std::stoi(a.at(0)), pOrder);
        return "pos " + res(e) + " " + Pos(t);
    }
    // A running counter: the difference between two readings is the number of requests the
    // operations in between cost.
    if (op == "requests") return "requests " + Num(c->ulRequestCounter);
    // A field that cannot be read becomes "!" and the error code, so one bad field does not end a
    // walk or a row listing.
    auto fieldText = [&](std::uint16_t f) {
        char ac[8192];
        std::uint32_t len = sizeof ac;
        const std::uint32_t ef = t->GetField(f, ac, &len, 2);
        return ef ? "!" + Num(ef) : std::string(ac, std::min<std::uint32_t>(len, sizeof ac));
    };
    if (op == "walk") {
        // walk STEP [field=NAME]: from one end to the other in steps of
        // STEP (back from the bottom when negative): the record numbers met,
        // and with a field its text at each (trailing blanks dropped).
        const std::int32_t lStep = a.empty() ? 1 : std::stoi(a[0]);
        const std::string name = arg("field");
        // Counts from 1 here, so 0 can mean that no field was asked for; fieldText wants it
        // counted from 0.
        std::uint16_t usField = 0;
        if (!name.empty()) {
            if (std::uint32_t e = t->GetFieldNumber(name.c_str(), &usField)) return "walk " + res(e);
        }
        std::uint32_t e = lStep < 0 ? t->GotoBottom(pOrder) : t->GotoTop(pOrder);
        std::string recs, vals;
        const bool bQuiet = has("quiet");   // only the count (benches)
        std::uint32_t ulMet = 0;
        // Ends on an error, when no valid record is left, or after 2,000,000 records, which bounds
        // a walk that would not reach an end.
        for (std::uint32_t n = 0; !e && t->bRecordValid && n < 2000000; ++n) {
            ++ulMet;
            if (!bQuiet) recs += " " + Num(t->ulRecord);
            if (usField) vals += fieldText(std::uint16_t(usField - 1)) + "|";
            e = t->Skip(lStep, pOrder);
        }
        // Replaces the record list with its length: a quiet walk over 500 records answers
        // "met=500".
        if (bQuiet) recs = " met=" + Num(ulMet);
        return "walk " + res(e) + recs + (usField ? "\nvals " + vals : "") + "\nend " + Pos(t);
    }
    if (op == "rows") {
        // rows FIRST LAST: each record by number, its fields as GetField texts.
        const std::uint32_t ulFirst = std::uint32_t(std::stoul(a.at(0))), ulLast = std::uint32_t(std::stoul(a.at(1)));
        std::string s = "rows 0";
        for (std::uint32_t r = ulFirst; r <= ulLast; ++r) {
            // One failed go-to discards the rows gathered so far and answers with the error alone.
            if (std::uint32_t e = t->GotoRecord(r)) return "rows " + res(e);
            s += "\nrow " + Num(r);
            bool bDeleted = false;
            t->IsRecordDeleted(&bDeleted);
            s += bDeleted ? " *" : " -";
            for (std::uint16_t f = 0; f < t->usFieldCount; ++f) s += "|" + fieldText(f);
        }
        return s;
    }
    if (op == "get") {
        // get FIELD KIND [buf=N]; FIELD a name or #n (1-based)
        if (a.size() < 2) return "get 5021";
        std::uint16_t usField = 0;
        std::uint32_t e = 0;
        if (a[0][0] == '#') {
            // Out-of-range numbers go to the table object, which refuses them.
            usField = std::uint16_t(std::stol(a[0].substr(1)) - 1);
        } else {
            std::uint16_t us = 0;
            e = t->GetFieldNumber(a[0].c_str(), &us);
            // GetFieldNumber counts from 1 and the getters from 0. After a failure the value is
            // meaningless, but the check on e returns before it is used.
            usField = std::uint16_t(us - 1);
        }
        if (e) return "get " + res(e);
        std::string v;
        e = Get(t, usField, a[1], std::uint32_t(std::stoul(arg("buf", "4096"))), &v);
        // A short buffer still answers what was copied and the length needed.
        return "get " + res(e) + (e == 0 || e == 5005 ? " " + v : std::string());
    }
    if (op == "deleted") {
        bool b = false;
        const std::uint32_t e = t->IsRecordDeleted(&b);
        return "deleted " + res(e) + " " + (b ? "1" : "0");
    }
    if (op == "record") {
        // Sixteen bytes more than a record, so a test can offer too much room as well as too
        // little. With a record of 14 the buffer is 30: buf=5 passes 5, buf=100 is cut to 30.
        std::vector<std::uint8_t> buf(t->ulRecordLength + 16);
        std::uint32_t n = std::uint32_t(std::stoul(arg("buf", Num(buf.size()))));
        if (n > buf.size()) n = std::uint32_t(buf.size());
        const std::uint32_t e = t->GetRecord(buf.data(), &n);
        return "record " + res(e) + " " + Num(n);
    }
    if (op == "lock") {
        bool b = false;
        const std::uint32_t e = t->LockRecord(std::uint32_t(std::stoul(a.at(0))), VUK_LOCK_EXPLICIT, &b);
        return "lock " + res(e) + " " + (b ? "1" : "0");
    }
    if (op == "unlock") return "unlock " + res(t->UnlockRecord(std::uint32_t(std::stoul(a.at(0))), false));
    if (op == "unlockall") return "unlockall " + res(t->UnlockAll());
    if (op == "locktable") return "locktable " + res(t->LockTable());
    if (op == "islocked") {
        bool b = false;
        const std::uint32_t e = t->IsRecordLocked(std::uint32_t(std::stoul(a.at(0))), &b);
        return "islocked " + res(e) + " " + (b ? "1" : "0");
    }
    if (op == "locks") {
        std::uint32_t aul[64];
        std::uint32_t n = 64;
        const std::uint32_t e = t->GetAllLocks(aul, &n);
        std::string s = "locks " + res(e) + " " + Num(n);
        // n is the room on entry and the count on return, so the loop is also bounded by the
        // array's 64 entries.
        for (std::uint32_t i = 0; i < n && i < 64; ++i) s += " " + Num(aul[i]);
        return s;
    }
    if (op == "locate" || op == "continue") {
        // locate FIELD OP VALUE [back]
        // One test a table, kept for its later continues: scripts of several
        // clients run on several workers at once.
        static std::map<CTABLE *, LOCATE_TEST> tests;   // under gcsSlots
        bool bFound = false;
        std::uint32_t e = 0;
        if (op == "locate") {
            if (a.size() < 3) return "locate 5021";
            std::uint16_t us = 0;
            if ((e = t->GetFieldNumber(a[0].c_str(), &us)) != 0) return "locate " + res(e);
            LOCATE_TEST *pTest = nullptr;
            {
                plat::CsGuard g(gcsSlots);
                // Map elements do not move, so pTest outlives the guard and later continues can
                // still use it. A new locate on the same table overwrites its test.
                pTest = &tests[t];
                *pTest = LOCATE_TEST{t, std::uint16_t(us - 1), a[1][0], a[2]};
            }
            e = t->Locate(LocateTest, pTest, !has("back"), &bFound);
        } else {
            // Passes no test of its own: it goes on with what an earlier locate gave the table.
            e = t->Continue(&bFound);
        }
        return op + " " + res(e) + " " + (bFound ? "1" : "0") + " " + Pos(t);
    }
    if (op == "relate") {
        // relate CHILDSLOT ORDER PARENTFIELD
        if (a.size() < 3) return "relate 5021";
        CTABLE *pChild = nullptr;
        {
            // The child must be kept for this same connection; the current table becomes the
            // parent.
            plat::CsGuard g(gcsSlots);
            auto it = gSlots.find(a[0]);
            if (it != gSlots.end() && it->second.hConnection == hConnection) pChild = it->second.pTable;
        }
        if (!pChild) return "relate 5018";
        const std::size_t k = std::stoul(a[1]);
        if (k < 1 || k > pChild->orders.size()) return "relate 5093";
        std::uint16_t us = 0;
        if (std::uint32_t e = t->GetFieldNumber(a[2].c_str(), &us)) return "relate " + res(e);
        // The callback's data must outlive this call, hence static storage. The sixteen entries
        // are used in turn, so the seventeenth relate takes the first entry again: no more than
        // sixteen relations can be in use at a time.
        static RELATION_KEY astKeys[16];
        static int iNext = 0;
        RELATION_KEY *pk = &astKeys[iNext++ % 16];
        pk->usField = std::uint16_t(us - 1);
        // The child is switched to the relation's order as well, so later moves on it follow that
        // order. ORDER counts from 1.
        pChild->pCurrentOrder = &pChild->orders[k - 1];
        return "relate " + res(t->SetRelation(pChild, &pChild->orders[k - 1], RelationKey, pk, has("scoped")));
    }
    if (op == "unrelate") {
        t->ClearRelations();
        return "unrelate 0";
    }
    if (op == "begin" || op == "commit" || op == "rollback") {
        // The three words map to 1, 2 and 3. The last figure of the answer is the connection's
        // state after the call, so a failed commit shows whether the transaction is still open.
        const std::uint32_t e = vqTransaction(c, op == "begin" ? 1 : op == "commit" ? 2 : 3);
        return op + " " + res(e) + " " + (VukConnectionInTransaction(c) ? "1" : "0");
    }
    if (op == "intx") return std::string("intx ") + (t->InTransaction() ? "1" : "0");
    if (op == "write") {
        // write FIELD TEXT: the current record with the text in a character
        // field, written back with request 20 (the record-change family's
        // write-back is not part of this driver).
        if (a.size() < 2 || !t->bRecordValid) return "write 5068";
        std::uint16_t us = 0;
        if (std::uint32_t e = t->GetFieldNumber(a[0].c_str(), &us)) return "write " + res(e);
        const CCOLUMN &col = *t->columns[us - 1];
        // The change is made in a copy; the table's own record is overwritten only once the
        // request has succeeded, so a refused write leaves it as it was.
        std::vector<std::uint8_t> img(t->pucRecord, t->pucRecord + t->ulRecordLength);
        // Blanks go in first so that nothing of a longer old value remains: "AB" in a field of 10
        // becomes "AB" and eight blanks. A text longer than the field is cut to its length.
        std::memset(img.data() + col.usOffset, ' ', col.usLength);
        std::memcpy(img.data() + col.usOffset, a[1].data(), std::min<std::size_t>(a[1].size(), col.usLength));
        // Seven bytes in all: the request code, the table's server handle in two, the record
        // number in four.
        std::uint8_t h[7] = {20};
        plat::PutU16(h + 1, t->usServerHandle);
        plat::PutU32(h + 3, t->ulRecord);
        std::uint8_t r[4];
        VUK_FRAME f{};
        f.pszBuilder = "write";
        f.pucHeader = h;
        f.usHeaderLength = 7;
        f.pucData = img.data();
        f.ulDataLength = t->ulRecordLength;
        f.pucReplyHeader = r;
        f.usReplyHeaderLength = 4;
        const std::uint32_t e = VukRunFrame(c, &f, true);
        // Done before the result is looked at, so the buffer is given back after a failed request
        // too.
        MemFree(f.pucAllocated);
        if (!e) std::memcpy(t->pucRecord, img.data(), t->ulRecordLength);
        return "write " + res(e);
    }
    if (op == "newindex") {
        // newindex FILE TAG KEY LENGTH [kind=N] [for=COND] [opt=N]: a new index
        // file with one order (opt: 1 unique, 2 descending)
        if (a.size() < 4) return "newindex 5021";
        const std::uint8_t ucKind = std::uint8_t(std::stoul(arg("kind", "1")));
        std::uint16_t usIndex = 0;
        // Two steps: the file is created first, and the number it yields in usIndex names it to
        // the build, which is skipped if the creation failed. Note the argument order below: the
        // script gives key then length, the builder takes length then key.
        std::uint32_t e = t->vqCreateIndex(a[0].c_str(), ucKind, &usIndex);
        if (!e)
            e = t->vqBuildIndex(ucKind, usIndex, ucKind == 1 ? 0xFFFF : 0, std::uint16_t(std::stoul(arg("opt", "0"))),
                                a[1].c_str(),
                                std::uint16_t(std::stoul(a[3])), a[2].c_str(), arg("for").c_str());
        return "newindex " + res(e) + " orders=" + Num(t->orders.size());
    }
    if (op == "gotos") {
        // gotos SEED N MAX: N go-tos to record numbers seed-random in 1..MAX
        // (benches; a remote client can draw the same numbers).
        std::mt19937 g(std::uint32_t(std::stoul(a.at(0))));
        const std::uint32_t n = std::uint32_t(std::stoul(a.at(1))), ulMax = std::uint32_t(std::stoul(a.at(2)));
        // The remainder plus 1 maps each draw into 1..MAX: with MAX 100 a draw of 250 goes to
        // record 51. MAX must not be 0. The generator's sequence is fixed by the standard, so a
        // seed repeats its run.
        for (std::uint32_t i = 0; i < n; ++i)
            if (std::uint32_t e = t->GotoRecord(g() % ulMax + 1)) return "gotos " + res(e);
        return "gotos 0 " + Pos(t);
    }
    if (op == "numbers") {
        // numbers START N [back]: record numbers in the current order (the
        // start record's key read from the order itself, so none is sent).
        const std::uint32_t ulStart = std::uint32_t(std::stoul(a.at(0)));
        std::uint32_t n = std::uint32_t(std::stoul(a.at(1)));
        // One element at least, so there is an array to pass even when N is 0; n itself stays 0.
        std::vector<std::uint32_t> v(n ? n : 1);
        bool bEnd = false;
        // keyfield=F: the start record's bytes of F are the order's key.
        std::vector<std::uint8_t> key;
        // Without keyfield the key stays empty and a length of 0 is passed.
        if (!arg("keyfield").empty()) {
            std::uint16_t us = 0;
            if (std::uint32_t e = t->GetFieldNumber(arg("keyfield").c_str(), &us)) return "numbers " + res(e);
            // This moves the table to the start record, because the key's bytes are read from the
            // current record.
            if (std::uint32_t e = t->GotoRecord(ulStart)) return "numbers " + res(e);
            key.resize(t->columns[us - 1]->usLength);
            std::uint32_t ulKey = std::uint32_t(key.size());
            if (std::uint32_t e = t->GetFieldRaw(std::uint16_t(us - 1), key.data(), &ulKey)) return "numbers " + res(e);
        }
        // n is the room on entry and the number of records received on return; bEnd tells whether
        // the order ran out.
        const std::uint32_t e = t->vqReadRecordNumbers(ulStart, has("back") ? 2 : 1, pOrder, key.data(),
                                                       std::uint16_t(key.size()), v.data(), &n, &bEnd);
        // The asked figure is taken from offset 8 of the header last sent, so it shows what went
        // out rather than what the script wanted. It must be read before another request replaces
        // that exchange.
        std::string s = "numbers " + res(e) + " asked=" + Num(plat::GetU32(c->stLastExchange.aucRequestHeader + 8)) +
                        " " + Num(n) + (bEnd ? " end" : " more");
        // At most 50 numbers are listed; the count before them is the full one.
        for (std::uint32_t i = 0; i < n && i < 50; ++i) s += " " + Num(v[i]);
        return s;
    }
    if (op == "append") {
        std::uint32_t ulValue = 0;
        const std::uint32_t e = t->vqAppend(&ulValue);
        return "append " + res(e) + " " + Pos(t) + " count=" + Num(t->ulRecordCount);
    }
    if (op == "crc") {
        std::uint32_t ul = 0;
        const std::uint32_t e = t->vqGetRecordCRC(&ul);
        return "crc " + res(e) + " " + Num(ul);
    }
    if (op == "pos") {
        // Runs before the position is read, so a child table shows where its relation puts it.
        const std::uint32_t e = t->ResolveRelation();
        return "pos " + res(e) + " " + Pos(t);
    }
    if (op == "count") {
        const std::uint32_t e = t->RefreshRecordCount();
        return "count " + res(e) + " " + Num(t->ulRecordCount);
    }
    // Encryption: passwords, whole-table and record passes.
    {
        // The helpers are asked in turn and the first to set the flag ends the search, so a name
        // known to two of them belongs to the earlier one. The flag decides, not the text.
        bool bHandled = false;
        std::string s = VukTestCipherOp(t, op, a, &bHandled);
        if (bHandled) return s;
    }
    // Index file names, temporary index files, the dictionary path.
    {
        bool bHandled = false;
        std::string s = VukTestCopyOp(t, op, a, &bHandled);
        if (bHandled) return s;
    }
    // The write side: setters, record changes, memo and BLOB values.
    {
        bool bHandled = false;
        std::string s = VukTestWriteOp(t, op, a, &bHandled);
        if (bHandled) return s;
    }
    // This helper splits the operation itself: it gets the whole line, and reports through its
    // return value whether it knew the name.
    if (std::string s; VukTestIndexOp(c, t, line, &s)) return s;
    return op + " 5019";
}

} // namespace

// Runs a script on one connection. Failures of single operations appear only in the answer text;
// the return value is nonzero just for a bad handle or a null argument.
std::uint32_t JexTestTable(std::uint32_t hConnection, const char *pszScript, char *pszOut, std::uint32_t *pulOutLength)
{
    JexClearLastError();
    if (!VukValidateConnectionHandle(hConnection)) return VukGetLastErrorValue() & 0xFFFF;
    auto *c = static_cast<CCONNECTION *>(VukLookupHandle(hConnection));
    // Cleared again so that nothing the handle check left behind is taken for this call's error.
    JexClearLastError();
    if (!pszScript) return JexSetLastError(5021u, "Parameter 2");
    if (!pszOut || !pulOutLength) return JexSetLastError(5021u, "Parameter 3");
    // A script's "exchange" shows the data of the connection's last request.
    c->bKeepExchangeData = true;
    std::string out;
    CTABLE *pCurrent = nullptr;
    {
        // The first kept table of the connection is current at the start.
        plat::CsGuard g(gcsSlots);
        // The map is sorted by slot name, so "first" means lowest name and not oldest: with slots
        // b and a kept, a is current.
        for (auto &s : gSlots)
            if (s.second.hConnection == hConnection) {
                pCurrent = s.second.pTable;
                break;
            }
    }
    std::istringstream in(pszScript);
    // Only a semicolon ends an operation. Newlines are stripped at the start of a piece; further
    // in they are plain whitespace to Run, so the words after them count as arguments.
    for (std::string line; std::getline(in, line, ';');) {
        while (!line.empty() && (line[0] == ' ' || line[0] == '\n')) line.erase(0, 1);
        if (line.empty()) continue;
        // Reset for each operation, so an error text in an answer belongs to that operation.
        JexClearLastError();
        out += Run(hConnection, c, line, &pCurrent) + "\n";
    }
    // *pulOutLength is the room on entry and the length written on return. Longer output is cut
    // and the result is still 0, so a length equal to the room may mean a cut answer. No ending
    // NUL is written.
    const std::uint32_t n = std::uint32_t(std::min<std::size_t>(out.size(), *pulOutLength));
    std::memcpy(pszOut, out.data(), n);
    *pulOutLength = n;
    return 0;
}
#endif
