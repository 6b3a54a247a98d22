// Index and filter operations of the table-object driver of the test seam
// (test builds only). Values of seeks and scopes are written t:TEXT (text,
// '~' for a blank), x:HEX (raw key bytes), d:NUMBER (an 8-byte double) or
// e: (empty text); filter texts are the rest of the line.
#ifdef JEX_FILE_FAULTS
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "client/vuk_index.h"
#include "client/vuk_order.h"
#include "client/vuk_table.h"
#include "platform/sync.h"

// Runs one text command against a table and leaves its reply in out, usually starting with a name
// and a decimal result code where 0 is success. The command line is split into an operation and
// words, and a chain of comparisons picks the call to make on the table or on one of its index
// orders. Filter operations and those that open, build, list or select index files come first,
// because they need no current order. ixopen and ixorder choose the current order, which is kept
// per table in a map under a lock, and the later ix operations work on it. A false return tells
// the caller that the operation is not one of these.
bool VukTestIndexOp(CCONNECTION *c, CTABLE *t, const std::string &line, std::string *out);

namespace {

// The current order of each table of the driver, checked against the
// table's own list before each use (a table may have gone meanwhile).
plat::CriticalSection gcsCurrent;
// Handles are stored instead of pointers, because an order may be deleted while its entry stays
// here. Entries are not removed, so a handle read from the map must go through Current before it
// is used. The value 0 stands for no order.
std::map<const CTABLE *, std::uint32_t> gCurrent;   // order handles

std::string Num(std::uint64_t v) { return std::to_string(v); }
// Gives record number, begin flag and end flag, so record 7 with neither flag set reads "7 0 0".
std::string Pos(const CTABLE *t)
{
    return Num(t->ulRecord) + " " + (t->bBof ? "1" : "0") + " " + (t->bEof ? "1" : "0");
}

// Writes two lower-case digits for each byte, high half first: 0x3f gives index 3 and then 15,
// which is "3f". A length of 0 gives an empty string.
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

// Reads two digits per byte and stops when fewer than two are left, so "0a1" yields the single
// byte 0x0a. A pair that does not start with a hex digit makes std::stoul throw.
std::vector<std::uint8_t> Unhex(const std::string &h)
{
    std::vector<std::uint8_t> v;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(std::uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
    return v;
}

// A value word: its bytes and kind.
struct VALUE {
    // An empty vector with bNull false is an empty value, which is different from the null value
    // of the word "null".
    std::vector<std::uint8_t> bytes;
    std::uint16_t usKind = VUK_KEY_TEXT;
    bool bNull = false;
};

// The prefix decides both the bytes and the key kind. A word with no known prefix, "e:" among
// them, falls through and stays an empty text value, since the defaults of VALUE are left alone.
VALUE Value(const std::string &w)
{
    VALUE v;
    if (w.compare(0, 2, "x:") == 0) {
        v.bytes = Unhex(w.substr(2));
        v.usKind = VUK_KEY_RAW;
    } else if (w.compare(0, 2, "d:") == 0) {
        const double d = std::strtod(w.c_str() + 2, nullptr);
        v.bytes.resize(8);
        // The double is copied in the machine's own byte order and not turned into any key format
        // here; the kind tells the receiver what the 8 bytes are.
        std::memcpy(v.bytes.data(), &d, 8);
        v.usKind = VUK_KEY_DOUBLE;
    } else if (w.compare(0, 3, "d7:") == 0) {
        v.bytes.assign(7, 0);   // a double of the wrong length
        v.usKind = VUK_KEY_DOUBLE;
    } else if (w.compare(0, 2, "t:") == 0) {
        // Words are split at white space, so a blank inside a value has to be written as '~':
        // "t:AB~" becomes the bytes 41 42 20.
        for (char ch : w.substr(2)) v.bytes.push_back(std::uint8_t(ch == '~' ? ' ' : ch));
    } else if (w == "null") {
        v.bNull = true;
    }
    return v;
}

// Returns the order chosen last for this table, or null. The looked-up object is only compared by
// address with the table's own orders and is not dereferenced, so a stale handle, or one left by
// an earlier table at the same address, gives null instead of a wrong order.
CINDEX_ORDER *Current(CTABLE *t)
{
    std::uint32_t h = 0;
    {
        // The lock covers just the map read; the handle is copied out so that the lookup and the
        // list walk run without it.
        plat::CsGuard g(gcsCurrent);
        auto it = gCurrent.find(t);
        if (it != gCurrent.end()) h = it->second;
    }
    CBASE_OBJECT *p = h ? VukLookupHandle(h) : nullptr;
    for (CINDEX_ORDER *o : t->indexOrders)
        if (o == p) return o;
    return nullptr;
}

// Replaces any earlier choice for the table. A null order stores 0, which Current reads as no
// order.
void MakeCurrent(CTABLE *t, CINDEX_ORDER *o)
{
    plat::CsGuard g(gcsCurrent);
    gCurrent[t] = o ? o->Handle() : 0;
}

// Cuts off the first word and one blank, and returns an empty string when there is no blank.
// Unlike the word splitting, it counts single blanks, so callers that strip several words rely on
// exactly one blank between them.
std::string Rest(const std::string &line)
{
    const auto sp = line.find(' ');
    return sp == std::string::npos ? std::string() : line.substr(sp + 1);
}

} // namespace

// Returns true whenever the operation was dealt with, even if it failed, because the failure is
// then told in out. The short form "return *out = text, true" assigns the reply first and then
// yields true through the comma operator.
bool VukTestIndexOp(CCONNECTION *c, CTABLE *t, const std::string &line, std::string *out)
{
    std::istringstream in(line);
    std::string op;
    in >> op;
    std::vector<std::string> a;
    // The words after the operation, so a[0] is the first argument. Operations whose text may
    // contain blanks take it from the line through Rest instead.
    for (std::string w; in >> w;) a.push_back(w);
    // Looks for an option word at any position, so options such as "soft" or "excl" need no fixed
    // place.
    auto has = [&](const char *w) {
        for (const auto &x : a)
            if (x == w) return true;
        return false;
    };
    auto res = [](std::uint32_t e) { return Num(e); };

    // ---- filters of the table
    if (op == "filter") {
        *out = "filter " + res(t->SetFilter(Rest(line).c_str()));
        return true;
    }
    if (op == "clearfilter") {
        *out = "clearfilter " + res(t->ClearFilter());
        return true;
    }
    if (op == "getfilter") {
        char ac[1024];
        // n carries the buffer size in and the text length out. On an error the reply takes 0
        // characters, so the unset buffer is not read.
        std::uint16_t n = sizeof ac;
        const std::uint32_t e = t->GetFilter(ac, &n);
        *out = "getfilter " + res(e) + " " + std::string(ac, e ? 0 : n);
        return true;
    }
    if (op == "passes") {
        bool b = false;
        const std::uint32_t e = t->RecordPassesFilter(&b);
        *out = "passes " + res(e) + " " + (b ? "1" : "0");
        return true;
    }
    if (op == "exact") {
        // Only the word "1" switches the flag on; anything else, or no word, switches it off. The
        // flag is set directly, so there is no result to report and the reply is a constant 0.
        t->bExact = !a.empty() && a[0] == "1";
        *out = "exact 0";
        return true;
    }
    if (op == "wyx" || op == "cwyx") {
        // wyx|cwyx RESOLVE OPTIONS TEXT...
        if (a.size() < 3) return *out = op + " 5021", true;
        // Three cuts remove the operation, the resolve number and the options. "wyx 0 2 AGE > 5"
        // becomes "0 2 AGE > 5", then "2 AGE > 5", then "AGE > 5", with the blanks of the
        // condition kept.
        const std::string rest = Rest(Rest(Rest(line)));
        // The third argument is 1 for wyx and 2 for cwyx, and the reply reads the matching pair of
        // level and count fields. The two choices have to stay in step, or the reply would show
        // the state of the other filter.
        const std::uint32_t e = t->SetWYX(rest.c_str(), std::uint16_t(std::stoul(a[0])), op == "wyx" ? 1 : 2,
                                          std::uint32_t(std::stoul(a[1])));
        *out = op + " " + res(e) + " level=" + Num(op == "wyx" ? t->ucWyxLevel : t->ucCursorWyxLevel) +
               " count=" + Num(op == "wyx" ? t->ulWyxCount : t->ulCursorWyxCount);
        return true;
    }
    if (op == "wyxeval") {
        std::uint16_t us = 0;
        const std::uint32_t e = t->EvalWYX(Rest(line).c_str(), &us);
        *out = "wyxeval " + res(e) + " " + Num(us);
        return true;
    }
    if (op == "wyxrefresh") {
        const std::uint32_t e = t->RefreshWYX();
        *out = "wyxrefresh " + res(e) + " count=" + Num(t->ulWyxCount);
        return true;
    }
    if (op == "wyxactive") {
        *out = "wyxactive " + res(t->ActivateWYX(!a.empty() && a[0] == "1"));
        return true;
    }
    if (op == "wyxclear") {
        *out = "wyxclear " + res(t->ClearWYX(std::uint16_t(a.empty() ? 1 : std::stoul(a[0]))));
        return true;
    }
    if (op == "wyxget") {
        char ac[1024];
        std::uint16_t n = sizeof ac;
        const std::uint32_t e = t->GetWYX(ac, &n);
        *out = "wyxget " + res(e) + " " + std::string(ac, e ? 0 : n);
        return true;
    }
    if (op == "wyxcount") {
        std::uint32_t n = 0;
        // Base 0 lets the option be given as decimal or with 0x, so "4096" and "0x1000" mean the
        // same, which is also the value used when the word is missing.
        const std::uint32_t e = t->GetWYXCount(std::uint16_t(a.empty() ? 0x1000 : std::stoul(a[0], nullptr, 0)), &n);
        *out = "wyxcount " + res(e) + " " + Num(n);
        return true;
    }
    if (op == "wyxlevel") {
        std::uint16_t us = 0;
        char ac[1024];
        std::uint16_t n = sizeof ac;
        const std::uint32_t e = t->GetWYXOptLevel(&us, ac, &n);
        *out = "wyxlevel " + res(e) + " " + Num(us) + " " + std::string(ac, e ? 0 : n);
        return true;
    }
    if (op == "wyxin") {
        bool b = false;
        const std::uint32_t e = t->IsRecordInWYX(std::uint32_t(a.empty() ? 0 : std::stoul(a[0])), &b);
        *out = "wyxin " + res(e) + " " + (b ? "1" : "0");
        return true;
    }
    if (op == "wyxcustom") {
        // wyxcustom OP REC...
        std::vector<std::uint32_t> recs;
        // Starts at 1 because a[0] is the operation number: "wyxcustom 1 5 7" passes operation 1
        // with records 5 and 7. With no records the count passed is 0.
        for (std::size_t i = 1; i < a.size(); ++i) recs.push_back(std::uint32_t(std::stoul(a[i])));
        *out = "wyxcustom " + res(t->CustomizeWYX(std::uint16_t(std::stoul(a.at(0))), recs.data(),
                                                  std::uint32_t(recs.size())));
        return true;
    }
    if (op == "wyxmerge") {
        const std::uint32_t e = t->MergeWYX();
        *out = "wyxmerge " + res(e) + " count=" + Num(t->ulCursorWyxCount);
        return true;
    }
    if (op == "wyxadd") {
        // wyxadd OP KIND TEXT...
        if (a.size() < 3) return *out = "wyxadd 5021", true;
        // The text starts after the operation, a[0] and a[1], hence three cuts as for wyx. Kind 1
        // reports ulWyxCount and any other kind the cursor count.
        const std::uint32_t e = t->AddToWYX(Rest(Rest(Rest(line))).c_str(), std::uint16_t(std::stoul(a[0])),
                                            std::uint16_t(std::stoul(a[1])));
        *out = "wyxadd " + res(e) + " count=" + Num(std::stoul(a[1]) == 1 ? t->ulWyxCount : t->ulCursorWyxCount);
        return true;
    }
    if (op == "clearscopes") {
        *out = "clearscopes " + res(t->ClearAllScopes());
        return true;
    }
    if (op == "fcount") {
        // fcount [ignore]: the records the filters show, the requests the
        // count took and the position afterwards.
        const std::uint32_t ulBefore = c->ulRequestCounter;
        std::uint32_t n = 0;
        const std::uint32_t e = t->CountRecords(has("ignore"), &n);
        *out = "fcount " + res(e) + " " + Num(n) + " requests=" + Num(c->ulRequestCounter - ulBefore) + " " + Pos(t);
        return true;
    }
    if (op == "fwalk") {
        // fwalk: natural order from the top, the records the table engine
        // shows, and the local record test of each.
        std::uint32_t e = t->GotoTop(nullptr);
        std::string recs, local;
        // The walk ends on an error, when no valid record is left, or after 200000 records, which
        // bounds it if the end is not reached.
        for (std::uint32_t n = 0; !e && t->bRecordValid && n < 200000; ++n) {
            recs += " " + Num(t->ulRecord);
            bool b = false;
            // A record whose local test fails is noted as "!" with the code, and the walk goes on.
            // If the engine shows records 1, 2 and 3 and the local test refuses 2, the reply is
            // "fwalk 0 1 2 3" and "rejected 2"; an empty second list means that both agree.
            if (std::uint32_t e2 = t->RecordPassesFilter(&b)) local += "!" + Num(e2);
            else if (!b) local += " " + Num(t->ulRecord);
            e = t->Skip(1, nullptr);
        }
        *out = "fwalk " + res(e) + recs + "\nrejected" + local;
        return true;
    }

    // ---- index files and orders
    if (op == "ixopen") {
        if (a.empty()) return *out = "ixopen 5021", true;
        CINDEX_FILE *f = VukNewObject<CINDEX_FILE>(t, a[0].c_str(), -1, std::uint16_t(0), has("excl"));
        if (!f) return *out = "ixopen 5001", true;
        // The constructor cannot return a code, so its outcome is read from the object. It is
        // copied to e before the object is deleted, since the reply still needs it.
        if (const std::uint32_t e = f->ulResult) {
            VukDeleteObject(f);
            const char *psz = VukGetLastErrorText();
            *out = "ixopen " + res(e) + (psz ? std::string(" ") + psz : std::string());
            return true;
        }
        std::string tags;
        for (CINDEX_ORDER *o : f->orders) tags += std::string(o->szName) + ",";
        // The first order of the file becomes current, so ix operations can follow at once. A file
        // without orders leaves the earlier choice in place.
        if (!f->orders.empty()) MakeCurrent(t, f->orders[0]);
        *out = "ixopen 0 kind=" + Num(f->ucKind) + " page=" + Num(f->ulPageSize) + " orders=" + Num(f->orders.size()) +
               " structural=" + (f->bStructural ? "1" : "0") + " shared=" + (f->bShared ? "1" : "0") +
               " maxkey=" + Num(f->MaxKeyLength()) + " free=" + Num(f->FirstFreeTagSlot()) + " tags=" + tags;
        return true;
    }
    if (op == "ixbuild") {
        // ixbuild FILE TAG KEY LENGTH [kind=N] [opts=N] [for=COND] [dec=N]: a new
        // index file with one order built by the table engine, closed again
        // so that ixopen opens it as any file.
        if (a.size() < 4) return *out = "ixbuild 5021", true;
        // Returns the text after "name=" of the first word that starts with it, or the default.
        // The '=' belongs to the compared prefix, so "for" does not match a longer name. Since
        // words end at white space, neither KEY nor COND can contain blanks here.
        auto arg = [&](const char *k, const std::string &def) {
            const std::string p = std::string(k) + "=";
            for (const auto &w : a)
                if (w.compare(0, p.size(), p) == 0) return w.substr(p.size());
            return def;
        };
        const std::uint8_t ucKind = std::uint8_t(std::stoul(arg("kind", "1")));
        std::uint16_t usIndex = 0;
        std::uint32_t e = t->vqCreateIndex(a[0].c_str(), ucKind, &usIndex);
        if (e) return *out = "ixbuild " + res(e), true;
        // Remembered so that the entry the build may append to the table's plain order list can be
        // recognised below.
        const std::size_t n = t->orders.size();
        // Single-order files (NTX, both IDX kinds) have no tag slot.
        const bool bSingle = ucKind == 1 || ucKind == 2 || ucKind == 4;
        e = t->vqBuildIndex(ucKind, usIndex, bSingle ? 0xFFFF : 0, std::uint16_t(std::stoul(arg("opts", "0"))),
                            a[1].c_str(), std::uint16_t(std::stoul(a[3])), a[2].c_str(), arg("for", "").c_str(),
                            std::int16_t(std::stoi(arg("dec", "0"))));
        // The plain order entry of the build goes with the file.
        if (t->orders.size() > n) t->orders.pop_back();
        // Wraps the index handle in a file object just to delete it again, which gives the file
        // up. This happens after a failed build too, while e still holds the build's own result
        // for the reply.
        VukDeleteObject(VukNewObject<CINDEX_FILE>(a[0].c_str(), t, usIndex, ucKind, std::uint32_t(0)));
        *out = "ixbuild " + res(e);
        return true;
    }
    if (op == "ixfiles") {
        std::string s = "ixfiles 0 " + Num(t->indexFiles.size());
        for (CINDEX_FILE *f : t->indexFiles)
            s += std::string(" ") + f->szName + ":" + Num(f->ucKind) + ":" + Num(f->orders.size()) + ":" +
                 (f->bStructural ? "s" : "-");
        *out = s;
        return true;
    }
    if (op == "ixorder") {
        // ixorder NAME or ixorder #N (opening order)
        if (a.empty()) return *out = "ixorder 5021", true;
        CINDEX_ORDER *o = nullptr;
        // A leading '#' selects by number, so "#2" asks for number 2; any other text is taken as a
        // name.
        const std::uint32_t e = a[0][0] == '#' ? t->GetIndexOrderByNumber(std::uint16_t(std::stoul(a[0].substr(1))), &o)
                                               : t->GetIndexOrderByName(a[0].c_str(), &o);
        // A failed search leaves the current order as it was.
        if (!e) MakeCurrent(t, o);
        *out = "ixorder " + res(e) + (o ? std::string(" ") + o->szName : std::string());
        return true;
    }
    if (op == "ixclosefile") {
        // The current order's index file goes, with its orders.
        CINDEX_ORDER *o = Current(t);
        // 5018 is the reply used throughout for a missing current order.
        if (!o) return *out = "ixclosefile 5018", true;
        // The file is taken from the order before the deletion, because the order goes with it and
        // must not be used afterwards.
        CINDEX_FILE *f = o->pFile;
        // A structural file gets no close call of its own and counts as result 0; its object is
        // deleted like the others.
        const std::uint32_t e = f->bStructural ? 0 : f->vqCloseIndex();
        VukDeleteObject(f);
        *out = "ixclosefile " + res(e);
        return true;
    }
    // Everything below works on this order. It is looked up anew for each command, as an earlier
    // one may have closed the file.
    CINDEX_ORDER *o = Current(t);
    // This test has to come before the check for a missing order, so that an operation of another
    // group is handed back with false instead of being answered with 5018.
    if (op.compare(0, 2, "ix") != 0) return false;
    if (!o) return *out = op + " 5018", true;
    if (op == "ixinfo") {
        std::uint16_t usApi = 0;
        const std::uint32_t e = o->GetKeyType(&usApi);
        char acFlags[16];
        std::snprintf(acFlags, sizeof acFlags, "%x", unsigned(o->ulFlags));
        *out = "ixinfo " + res(e) + " name=" + o->szName + "|key=" + o->GetExpression() + "|for=" + o->GetCondition() +
               "|len=" + Num(o->usKeyLength) + "|type=" + std::string(1, char(o->usKeyType)) +
               "|api=" + Num(usApi) + "|flags=" + acFlags + "|pad=" + Hex(&o->ucPad, 1) +
               "|compound=" + (o->IsCompound() ? "1" : "0") + "|handle=" + Num(o->Handle());
        return true;
    }
    if (op == "ixsetexpr" || op == "ixsetcond") {
        // ixsetexpr|ixsetcond TEXT (x:N for N times 'X'); the texts after it
        std::string text = Rest(line);
        // "x:300" becomes a text of 300 letters X, which allows long texts without typing them
        // out.
        if (text.compare(0, 2, "x:") == 0) text.assign(std::stoul(text.substr(2)), 'X');
        const std::uint32_t e = op == "ixsetexpr" ? o->SetExpression(text.c_str()) : o->SetCondition(text.c_str());
        // Read right after the call, before other calls can change the last error. The reply shows
        // key and condition after failures as well, so it can be seen whether a refused text
        // changed them.
        const char *psz = VukGetLastErrorText();
        *out = op + " " + res(e) + " " + (e && psz ? std::string(psz) + " " : std::string()) + "key=" + o->GetExpression() + "|for=" + o->GetCondition();
        return true;
    }
    if (op == "ixuserdefined") {
        // ixuserdefined [routine]: the order made user-defined, with or
        // without a registered key routine; the key of the current record.
        static int iRoutine;
        // The flag and the callback field stay set on the order after this command, so later ones
        // see a user-defined order too.
        o->ulFlags |= VUK_ORDER_USER_DEFINED;
        o->pvKeyCallback = has("routine") ? &iRoutine : nullptr;
        std::vector<std::uint8_t> k(o->KeyLength() + 1u, 0);
        const std::uint32_t e = o->BuildKey(t->pucRecord, k.data());
        *out = "userkey " + res(e) + " " + (e ? std::string() : Hex(k.data(), o->KeyLength()));
        return true;
    }
    if (op == "ixtop" || op == "ixbottom" || op == "ixskip") {
        // The step is signed, so "ixskip -1" moves one key back.
        const std::uint32_t e = op == "ixtop" ? o->GotoTop() : op == "ixbottom" ? o->GotoBottom()
                                                                                 : o->Skip(std::stoi(a.at(0)));
        *out = "pos " + res(e) + " " + Pos(t);
        return true;
    }
    if (op == "ixwalk") {
        const std::int32_t lStep = a.empty() ? 1 : std::stoi(a[0]);
        // A negative step starts from the bottom, so "ixwalk -1" lists the order from last to
        // first and "ixwalk 2" every second record from the top.
        std::uint32_t e = lStep < 0 ? o->GotoBottom() : o->GotoTop();
        std::string recs;
        for (std::uint32_t n = 0; !e && t->bRecordValid && n < 200000; ++n) {
            recs += " " + Num(t->ulRecord);
            e = o->Skip(lStep);
        }
        *out = "ixwalk " + res(e) + recs + "\nend " + Pos(t);
        return true;
    }
    if (op == "ixkeys") {
        // Every record of the order from its top with its key.
        std::uint32_t e = o->GotoTop();
        std::string s;
        std::vector<std::uint8_t> k(o->usKeyLength + 1u);
        for (std::uint32_t n = 0; !e && t->bRecordValid && n < 200000; ++n) {
            // Set again on each round, because ExtractKey takes the buffer size in it and gives
            // back the key length. Without this the second call would see the length of the
            // previous key as its room.
            std::uint16_t len = std::uint16_t(k.size());
            // Leaves the loop with e set, so the reply carries the error together with the keys
            // read up to then.
            if ((e = o->ExtractKey(k.data(), &len)) != 0) break;
            s += " " + Num(t->ulRecord) + ":" + Hex(k.data(), len);
            e = o->Skip(1);
        }
        *out = "ixkeys " + res(e) + s;
        return true;
    }
    if (op == "ixseek" || op == "ixseeklast") {
        if (a.empty()) return *out = op + " 5021", true;
        const VALUE v = Value(a[0]);
        // A null value has no bytes to count, so its length comes from the second word, or is
        // 65535 when there is none.
        const std::uint16_t usLength = v.bNull ? std::uint16_t(std::stoul(a.size() > 1 ? a[1] : "65535"))
                                               : std::uint16_t(v.bytes.size());
        const void *pv = v.bNull ? nullptr : v.bytes.data();
        // The hard seek applies unless an option word is present; if both "soft" and "after" are
        // given, the later test wins and "after" is used.
        std::uint16_t usOptions = VUK_SEEK_HARD;
        if (has("soft")) usOptions = VUK_SEEK_SOFT;
        if (has("after")) usOptions = VUK_SEEK_AFTER;
        // SeekLast takes no option, so "soft" and "after" have no effect on ixseeklast.
        const std::uint32_t e = op == "ixseek" ? o->Seek(pv, usLength, v.usKind, usOptions)
                                               : o->SeekLast(pv, usLength, v.usKind);
        *out = "seek " + res(e) + " " + (o->IsFound() ? "1" : "0") + " " + Pos(t);
        return true;
    }
    if (op == "ixlookup") {
        const VALUE v = Value(a.at(0));
        bool b = false;
        const std::uint32_t e = o->LookupKey(v.bytes.data(), std::uint16_t(v.bytes.size()), v.usKind, &b);
        *out = "lookup " + res(e) + " " + (b ? "1" : "0");
        return true;
    }
    if (op == "ixscope") {
        // Reading the second word with at() throws when it is missing, so a[0], used below as the
        // scope number, is sure to exist.
        const VALUE v = Value(a.at(1));
        *out = "scope " + res(o->SetScope(std::uint16_t(std::stoul(a[0])), v.bytes.data(),
                                          std::uint16_t(v.bytes.size()), v.usKind));
        return true;
    }
    if (op == "ixclearscope") {
        const std::uint32_t e = o->ClearScope(std::uint16_t(std::stoul(a.at(0))));
        const char *psz = VukGetLastErrorText();
        *out = "clearscope " + res(e) + " " + (e && psz ? psz : "");
        return true;
    }
    if (op == "ixgetscope") {
        std::uint8_t ac[300];
        // Buffer size in, length out. The length is printed even when the call fails, while the
        // bytes are shown only on success.
        std::uint16_t n = sizeof ac;
        const std::uint32_t e = o->GetScope(std::uint16_t(std::stoul(a.at(0))), ac, &n);
        *out = "getscope " + res(e) + " " + (e ? std::string() : Hex(ac, n)) + " " + Num(n);
        return true;
    }
    if (op == "ixkeynum" || op == "ixkeycount") {
        std::uint32_t n = 0;
        // Both replies drop the "ix" of the operation, and the position after them shows whether
        // the call moved the table.
        const std::uint32_t e = op == "ixkeynum" ? o->GetKeyNum(&n) : o->GetKeyCount(&n);
        *out = op.substr(2) + " " + res(e) + " " + Num(n) + " " + Pos(t);
        return true;
    }
    if (op == "ixrelpos") {
        double d = 0;
        const std::uint32_t e = o->GetRelKeyPosition(&d);
        char ac[64];
        std::snprintf(ac, sizeof ac, "%.6f", d);
        *out = "relpos " + res(e) + " " + ac + " " + Pos(t);
        return true;
    }
    if (op == "ixsetrelpos") {
        const std::uint32_t e = o->SetRelKeyPosition(std::strtod(a.at(0).c_str(), nullptr));
        *out = "pos " + res(e) + " " + Pos(t);
        return true;
    }
    if (op == "ixkey") {
        std::vector<std::uint8_t> k(std::size_t(o->usKeyLength) + 1);
        // Without a word the full buffer size is announced, one more than the key length. "ixkey
        // 3" announces room for 3 bytes, which shows how a short buffer is answered; the number
        // must not exceed the real size.
        std::uint16_t n = std::uint16_t(a.empty() ? k.size() : std::stoul(a[0]));
        const std::uint32_t e = o->ExtractKey(k.data(), &n);
        *out = "key " + res(e) + " " + (e ? std::string() : Hex(k.data(), n)) + " " + Num(n);
        return true;
    }
    if (op == "ixconvert") {
        const VALUE v = Value(a.at(0));
        std::vector<std::uint8_t> k;
        const std::uint32_t e = o->ConvertKey(v.bytes.data(), std::uint16_t(v.bytes.size()), v.usKind, &k);
        *out = "convert " + res(e) + " " + Hex(k.data(), k.size());
        return true;
    }
    if (op == "ixnext" || op == "ixprev") {
        // NextKey and PreviousKey change the bytes in place and their outcome is not examined, so
        // the reply code is a constant 0.
        std::vector<std::uint8_t> k = Unhex(a.at(0));
        if (op == "ixnext") o->NextKey(k);
        else o->PreviousKey(k);
        *out = op.substr(2) + " 0 " + Hex(k.data(), k.size());
        return true;
    }
    if (op == "ixsegments") {
        // Every key column: name, 1-based number, position, descending.
        std::string s = "segments 0 " + Num(o->GetSegmentCount());
        // The upper bound is inclusive on purpose of the reply: with 2 columns the indexes 0, 1
        // and 2 are asked for, so at least one is not a column and shows how such an index is
        // answered.
        for (std::uint16_t i = 0; i <= o->GetSegmentCount(); ++i) {
            char ac[200];
            std::uint16_t n = sizeof ac, usAt = 0;
            bool bDesc = false;
            // Each later call runs only if the one before succeeded, so the "!" entry carries the
            // first error. A good entry reads like "NAME@11d", with "d" for descending.
            std::uint32_t e = o->GetSegmentFieldName(i, ac, &n);
            if (!e) e = o->GetSegmentOffset(i, &usAt);
            if (!e) e = o->IsSegmentDescending(i, &bDesc);
            s += e ? " !" + Num(e) : " " + std::string(ac, n) + "@" + Num(usAt) + (bDesc ? "d" : "");
        }
        std::uint16_t aus[64], usCount = 64;
        // usCount gives the room of 64 and returns the count used. If the call fails, the list
        // after "#" is simply left out.
        if (o->GetSegmentFieldNumbers(aus, &usCount) == 0)
            for (std::uint16_t i = 0; i < usCount; ++i) s += (i ? "," : " #") + Num(aus[i]);
        *out = s;
        return true;
    }
    if (op == "ixkeyinit") {
        *out = "keyinit " + res(o->InitKeyBuffer());
        return true;
    }
    if (op == "ixkeyset") {
        // ixkeyset FIELD t:VALUE: the field's bytes in the key-building record
        std::uint16_t us = 0;
        if (a.size() < 2) return *out = "keyset 5021", true;
        // GetFieldNumber counts fields from 1 while SetKeyField is given us - 1, so field number 1
        // is passed as 0. An unknown name ends here, before the subtraction.
        if (std::uint32_t e = t->GetFieldNumber(a[0].c_str(), &us)) return *out = "keyset " + res(e), true;
        const VALUE v = Value(a[1]);
        *out = "keyset " + res(o->SetKeyField(std::uint16_t(us - 1), v.bytes.data(), std::uint16_t(v.bytes.size())));
        return true;
    }
    if (op == "ixrawkey") {
        std::vector<std::uint8_t> k(std::size_t(o->usKeyLength) + 1);
        // A word changes only the announced room. The reply shows the whole key length from the
        // zero-filled buffer, not just n bytes, and gives n separately.
        std::uint16_t n = std::uint16_t(a.empty() ? k.size() : std::stoul(a[0]));
        const std::uint32_t e = o->BuildRawKey(k.data(), &n);
        *out = "rawkey " + res(e) + " " + (e ? std::string() : Hex(k.data(), o->usKeyLength)) + " " + Num(n);
        return true;
    }
    if (op == "ixaddkey" || op == "ixdelkey") {
        const std::uint32_t e = op == "ixaddkey" ? o->AddCustomKey() : o->DeleteCustomKey();
        *out = op.substr(2) + " " + res(e);
        return true;
    }
    if (op == "ixdelorder") {
        *out = "delorder " + res(CINDEX_ORDER::DeleteIndex(o));
        return true;
    }
    if (op == "ixsavekey") {
        *out = "savekey " + res(o->SaveKeyBeforeChange()) + " " + (o->bHadKey ? "1" : "0");
        return true;
    }
    if (op == "ixkeychange") {
        // ixkeychange [appended]: the key entry the current record's write needs
        bool bPasses = false;
        // The condition is evaluated first because KeyChangeKind needs its outcome. If it fails,
        // the second call is skipped and the kind stays 0.
        std::uint32_t e = o->PassesCondition(&bPasses);
        std::uint8_t uc = 0;
        if (!e) e = o->KeyChangeKind(bPasses, has("appended"), &uc);
        *out = "keychange " + res(e) + " " + Num(uc);
        return true;
    }
    if (op == "ixinorder") {
        bool b = false;
        const std::uint32_t e = o->IsRecordInOrder(&b);
        *out = "inorder " + res(e) + " " + (b ? "1" : "0");
        return true;
    }
    *out = op + " 5019";
    // An unknown operation that starts with "ix" ends here with 5019, and only while a current
    // order exists; without one it has already been answered with 5018.
    return true;
}
#endif
