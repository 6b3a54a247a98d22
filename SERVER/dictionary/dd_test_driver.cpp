// Test builds only: the dictionary script driver of the test seam. One call
// runs a ';'-separated script on a fresh engine connection of the served
// client and answers one line per operation; nothing is kept between calls.
//
//   create PATH [desc=TEXT] [enc=1]  create <code> (enc=1: an enciphered file)
//   open PATH [user=NAME]            open <code> version=V verify=0|1 user=ID ro=0|1
//   obj PARENT TYPE NAME [comment=T] obj <code> <id>
//   find PARENT TYPE NAME            find <found> <id>
//   top NAME                         top <found> <id>
//   sibling PARENT TYPE              sibling <found> <id> (after the current row)
//   goto ID                          goto <found> <parent> <type> <name> <info1> <info2>
//   del ID                           del <code>
//   kindof ID                        kindof <code> <kind number>
//   list PARENT TYPE|*               list <code> <id> ...
//   kind TYPE                        kind <code> <id> ...
//   fieldno TABLE N                  fieldno <found> <id>
//   info ID INFO1 INFO2              info <code>
//   set ID SLOT VALUE [mode=M] [highest=N] [length=N] [declared=N]   set <code>
//   get ID SLOT [mode=M] [buf=N] [sum=1]  get <code> <length> <hex> (sum: crc=<CRC-32>)
//   comment ID                       comment <code> <text>
//   first KIND [PARENT] [buf=N]      first <code> <length> <name>   (next [buf=N], close)
//   lock ID | lock PARENT TYPE NAME  lock <code> <record or id>
//   grantee NAME                     grantee <code> <kind> <id>
//   nameof ID [buf=N]                nameof <code> <length> <name>
//   key HEX                          key 0
// VALUE is hex:.. , text:.. or unset; M is plain, hidden or sealed. A name
// or text may be given as hex:.. too. An error line ends with msg=<text>.
#ifdef JEX_FILE_FAULTS
#include "dictionary/dd_test_driver.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "client/vuk_object.h"
#include "dictionary/cdiction.h"
#include "dictionary/dd_objects_driver.h"
#include "dictionary/dd_ri_driver.h"
#include "dictionary/dd_rights_driver.h"
#include "runtime/crypt.h"

namespace {

// Runs a text script of dictionary operations and turns each result into one answer line.
// DdFindTestEntry hands out DdScript, which keeps one Driver for the whole script while
// DdAnswerScript feeds it the pieces between semicolons. Driver::Run splits a piece into plain
// words and options, makes sure of the connection and dispatches on the first word. Operations on
// objects need a successful open earlier in the same script. The open dictionary, its current row
// and the search handle carry over from line to line, so the order of lines matters. Words not
// handled here go to three further script drivers in turn.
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

// Decodes a script value by its prefix: hex: gives bytes from digit pairs, text: is stripped, and
// anything else is taken as it stands. Script words end at white space and lines at a semicolon,
// so a value holding either has to be given as hex, such as hex:20 for a space.
std::vector<std::uint8_t> Bytes(const std::string &s)
{
    if (s.rfind("hex:", 0) == 0) {
        std::vector<std::uint8_t> v;
        // Only whole pairs are read: hex:414 gives the single byte 0x41, and the odd last digit is
        // dropped.
        for (std::size_t i = 4; i + 1 < s.size(); i += 2) v.push_back(std::uint8_t(std::stoul(s.substr(i, 2), nullptr, 16)));
        return v;
    }
    // The text: prefix lets a value begin with hex: literally; text:hex:41 gives the six
    // characters hex:41.
    const std::string t = s.rfind("text:", 0) == 0 ? s.substr(5) : s;
    return std::vector<std::uint8_t>(t.begin(), t.end());
}

std::string Text(const std::string &s)
{
    const std::vector<std::uint8_t> v = Bytes(s);
    return std::string(v.begin(), v.end());
}

// Prints the low 16 bits of the code and, for a non-zero one, the last error text. Call it before
// anything else can replace that text.
std::string Code(std::uint32_t e)
{
    std::string s = std::to_string(e & 0xFFFF);
    if (e) s += std::string(" msg=") + VukGetLastErrorText();
    return s;
}

// Owns one connection for the whole script and at most one dictionary at a time; each create or
// open replaces the dictionary and keeps the connection.
class Driver {
public:
    ~Driver()
    {
        // Teardown runs from the dependent parts inward: first what the objects driver holds, then
        // the dictionary, and last the connection the dictionary was built on. The connection's
        // dictionary pointer is cleared before the delete so that it does not point at a dead
        // object.
        DdObjectsScriptEnd();
        if (pConnection_) pConnection_->pvDictionary = nullptr;
        if (pDict_) VukDeleteObject(pDict_);
        if (pConnection_) VukDeleteObject(pConnection_);
    }

    // Returns the answer line, or an empty string for a blank piece. Besides the dictionary's own
    // codes it answers 5021 for missing arguments, 5018 when there is no connection or open
    // dictionary, and 9030 for an unknown word.
    std::string Run(const std::string &strOp)
    {
        std::istringstream in(strOp);
        std::string op;
        in >> op;
        std::vector<std::string> a;
        std::map<std::string, std::string> opt;
        for (std::string w; in >> w;) {
            const std::size_t eq = w.find('=');
            // A word is an option only when it has a '=' past its first character and no hex: or
            // text: prefix: buf=16 is an option, text:a=b stays a value. A plain name containing
            // '=' therefore needs a prefix. The split is at the first '=', so an option's value
            // may contain more of them.
            if (eq != std::string::npos && eq > 0 && w.rfind("hex:", 0) != 0 && w.rfind("text:", 0) != 0)
                opt[w.substr(0, eq)] = w.substr(eq + 1);
            else
                a.push_back(w);
        }
        // A missing argument counts as 0, so operations that cannot work with 0 check the argument
        // count themselves first.
        auto num = [&](std::size_t i) { return i < a.size() ? std::uint32_t(std::stoul(a[i])) : 0u; };
        // Without this, a msg= text could still come from an earlier line of the script.
        JexClearLastError();
        // Tested before the connection is made, so the empty piece after a trailing semicolon
        // costs nothing and adds no answer line.
        if (op.empty()) return "";
        if (!Connection()) return op + " " + Code(5018);
        if (op == "create" || op == "open") {
            if (a.empty()) return op + " 5021";
            // The old dictionary goes in the same order as in the destructor, because the
            // connection outlives it and serves the next one.
            DdObjectsScriptEnd();
            pConnection_->pvDictionary = nullptr;
            if (pDict_) VukDeleteObject(pDict_);
            // The search handle came from the dictionary just deleted and must not be used with
            // the next one.
            pFind_ = nullptr;
            // No user option passes a null name, while user= with nothing after it passes an empty
            // one, so a script can tell the two cases apart.
            const bool bUser = opt.count("user") != 0;
            const std::string strUser = bUser ? Text(opt["user"]) : std::string();
            pDict_ = VukNewObject<CDICTIONARY>(pConnection_, bUser ? strUser.c_str() : nullptr, a[0].c_str(), 0u);
            if (!pDict_) return op + " 5001";
            if (op == "create") {
                const std::string strDesc = opt.count("desc") ? Text(opt["desc"]) : std::string();
                const bool bEncrypt = opt.count("enc") && opt["enc"] == "1";
                const std::uint32_t e = pDict_->Create(bEncrypt, strDesc.c_str(), nullptr, nullptr);
                // The dictionary object is dropped after create whether it worked or not; a script
                // has to open the path before it can work in it.
                VukDeleteObject(pDict_);
                pDict_ = nullptr;
                return "create " + Code(e);
            }
            const std::uint32_t e = pDict_->Open();
            if (e) {
                // The answer is built before the delete, while the last error text is still the
                // one Open left.
                const std::string s = "open " + Code(e);
                VukDeleteObject(pDict_);
                pDict_ = nullptr;
                return s;
            }
            return "open 0 version=" + std::to_string(pDict_->FormatVersion()) +
                   " verify=" + std::to_string(pDict_->RightsVerified() ? 1 : 0) +
                   " user=" + std::to_string(pDict_->UserId()) + " ro=" + std::to_string(pDict_->ReadOnly() ? 1 : 0);
        }
        CDICTIONARY *d = pDict_;
        // Reached with null before the first open, after a create and after a failed open.
        if (!d) return op + " 5018";
        std::uint32_t ulId = 0;
        if (op == "obj") {
            if (a.size() < 3) return "obj 5021";
            const std::string strName = Text(a[2]);
            const std::string strComment = opt.count("comment") ? Text(opt["comment"]) : std::string();
            // Without the comment option a null pointer is passed, which differs from passing an
            // empty comment.
            const std::uint32_t e = d->CreateObject(num(0), a[1].c_str(), strName.c_str(),
                                                    opt.count("comment") ? strComment.c_str() : nullptr, &ulId);
            // The id comes before the message, unlike in answers built with Code alone, so that it
            // keeps its place when an error text with spaces follows. It is 0 if the call sets
            // none.
            return "obj " + std::to_string(e & 0xFFFF) + " " + std::to_string(ulId) +
                   (e ? std::string(" msg=") + VukGetLastErrorText() : std::string());
        }
        if (op == "find") {
            if (a.size() < 3) return "find 5021";
            const std::string strName = Text(a[2]);
            // This call answers with a found value rather than an error code, so it is printed as
            // it is, without a message; the same holds for sibling, top and fieldno.
            const std::uint32_t f = d->FindObject(num(0), a[1].c_str(), strName.c_str(), &ulId);
            return "find " + std::to_string(f) + " " + std::to_string(ulId);
        }
        if (op == "sibling") {
            if (a.size() < 2) return "sibling 5021";
            const std::uint32_t f = d->NextSiblingOfKind(num(0), a[1].c_str(), &ulId);
            return "sibling " + std::to_string(f) + " " + std::to_string(ulId);
        }
        if (op == "top") {
            const std::string strName = a.empty() ? std::string() : Text(a[0]);
            const std::uint32_t f = d->FindTopLevelName(strName.c_str(), &ulId);
            return "top " + std::to_string(f) + " " + std::to_string(ulId);
        }
        if (op == "goto") {
            // Makes the row current; the type, name, parent and info calls below take no id and
            // read that row.
            if (!d->GotoObjectID(num(0))) return "goto 0";
            // Zeroed buffers leave an empty text if a call writes nothing. The name is answered in
            // hex, so spaces in it cannot upset the answer's columns.
            char acType[32] = {}, acName[256] = {};
            std::uint16_t n1 = sizeof acType, n2 = sizeof acName;
            d->GetObjectTypeText(acType, &n1);
            d->GetObjectName(acName, &n2);
            return "goto 1 " + std::to_string(d->CurrentParent()) + " " + acType + " " +
                   Hex(reinterpret_cast<std::uint8_t *>(acName), std::strlen(acName)) +
                   " " + std::to_string(d->CurrentInfo(1)) + " " + std::to_string(d->CurrentInfo(2));
        }
        if (op == "del") return "del " + Code(d->DeleteObject(num(0)));
        if (op == "kindof") {
            // GotoObjectID gives only a yes or no, so the error is set here to give Code a number
            // and a text.
            if (!d->GotoObjectID(num(0))) return "kindof " + Code(JexSetLastError(5131, "no such object"));
            std::uint16_t usKind = 0;
            const std::uint32_t e = d->GetObjectKind(&usKind);
            return "kindof " + Code(e) + " " + std::to_string(usKind);
        }
        if (op == "list" || op == "kind") {
            std::vector<std::uint32_t> ids;
            // A missing type or * becomes a null type, which asks for children of every kind.
            const std::uint32_t e = op == "list"
                                        ? d->ListChildren(num(0), a.size() > 1 && a[1] != "*" ? a[1].c_str() : nullptr, ids)
                                        : d->ListOfKind(a.empty() ? "" : a[0].c_str(), ids);
            std::string s = op + " " + Code(e);
            for (std::uint32_t i : ids) s += " " + std::to_string(i);
            return s;
        }
        if (op == "first" || op == "next" || op == "close") {
            // first KIND [PARENT] [buf=N] / next [buf=N] / close: the one open search of the script
            std::uint16_t n = std::uint16_t(opt.count("buf") ? std::stoul(opt["buf"]) : 256);
            // With buf=0 the call gets a null pointer and length 0; the vector still keeps one
            // byte so that name.data() stays usable for the answer.
            std::vector<char> name(n ? n : 1);
            std::uint32_t e = 0;
            if (op == "first") {
                const std::string strParent = a.size() > 1 ? Text(a[1]) : std::string();
                e = d->FindFirstObject(std::uint16_t(num(0)), a.size() > 1 ? strParent.c_str() : nullptr,
                                       n ? name.data() : nullptr, &n, &pFind_);
            } else if (op == "next") {
                e = d->FindNextObject(pFind_, n ? name.data() : nullptr, &n);
            } else {
                // The handle is forgotten whatever FindClose answers, so a later next or close
                // passes null instead of a closed handle.
                e = d->FindClose(pFind_);
                pFind_ = nullptr;
                return "close " + Code(e);
            }
            // The length the call left in n is printed even on failure, the name only on success.
            return op + " " + Code(e) + " " + std::to_string(n) + (e ? std::string() : " " + std::string(name.data()));
        }
        if (op == "lock") {
            std::uint32_t ulRec = 0;
            // Three arguments lock by parent, type and name and answer the object id; fewer lock
            // by id and answer the record number. The temporary string from Text lives until the
            // call has returned.
            const std::uint32_t e = a.size() >= 3 ? d->LockNamedObject(num(0), a[1].c_str(), Text(a[2]).c_str(), &ulId)
                                                  : d->LockObject(num(0), &ulRec);
            return "lock " + Code(e) + " " + std::to_string(a.size() >= 3 ? ulId : ulRec);
        }
        if (op == "grantee") {
            std::uint16_t usKind = 0;
            const std::uint32_t e = d->FindGrantee(a.empty() ? "" : Text(a[0]).c_str(), &usKind, &ulId);
            return "grantee " + Code(e) + " " + std::to_string(usKind) + " " + std::to_string(ulId);
        }
        if (op == "nameof") {
            char ac[256] = {};
            std::uint16_t n = std::uint16_t(opt.count("buf") ? std::stoul(opt["buf"]) : sizeof ac);
            const std::uint32_t e = d->GetNameOfObjectID(num(0), ac, &n);
            return "nameof " + Code(e) + " " + std::to_string(n) + (e ? std::string() : std::string(" ") + ac);
        }
        if (op == "fieldno") {
            const std::uint32_t f = d->FindFieldByNumber(num(0), std::int32_t(std::stol(a.size() > 1 ? a[1] : "0")), &ulId);
            return "fieldno " + std::to_string(f) + " " + std::to_string(ulId);
        }
        if (op == "info") {
            return "info " + Code(d->SetObjectInfo(num(0), std::int32_t(std::stol(a.size() > 1 ? a[1] : "0")),
                                                   std::int32_t(std::stol(a.size() > 2 ? a[2] : "0"))));
        }
        // A mode other than hidden or sealed is treated as plain, for set as well as get.
        const std::string strMode = opt.count("mode") ? opt["mode"] : "plain";
        if (op == "set") {
            if (a.size() < 3) return "set 5021";
            if (!d->GotoObjectID(num(0))) return "set " + Code(JexSetLastError(5131, "no such object"));
            char acType[32] = {};
            std::uint16_t n = sizeof acType;
            d->GetObjectTypeText(acType, &n);
            // The highest slot normally follows from the object's type, which is why the row is
            // made current and its type read first. The highest option lets a script pass another
            // limit.
            const std::uint16_t usHighest = opt.count("highest") ? std::uint16_t(std::stoul(opt["highest"]))
                                                                  : DdHighestSlot(acType);
            const bool bUnset = a[2] == "unset";
            std::vector<std::uint8_t> v = bUnset ? std::vector<std::uint8_t>() : Bytes(a[2]);
            // length=N: the given bytes repeated to N bytes.
            if (opt.count("length") && !v.empty()) {
                // Only the first k bytes are used as the pattern: hex:0102 with length=5 gives 01
                // 02 01 02 01. A length below k just cuts the value.
                const std::size_t n = std::stoul(opt["length"]), k = v.size();
                v.resize(n);
                for (std::size_t i = k; i < n; ++i) v[i] = v[i % k];
            }
            // Keeps unset apart from an empty value: unset passes a null pointer, while text: with
            // nothing after it passes a valid pointer with length 0.
            const std::uint8_t *p = bUnset ? nullptr : (v.empty() ? reinterpret_cast<const std::uint8_t *>("") : v.data());
            // The declared option changes only the length told to the dictionary, not the bytes.
            const std::uint16_t usLength = std::uint16_t(opt.count("declared") ? std::stoul(opt["declared"]) : v.size());
            std::uint32_t e = 0;
            if (strMode == "hidden") e = d->WriteHiddenProperty(num(0), usHighest, std::uint16_t(num(1)), p, usLength);
            else if (strMode == "sealed") e = d->WriteSealedProperty(num(0), usHighest, std::uint16_t(num(1)), p, usLength);
            else e = d->WriteProperty(num(0), usHighest, std::uint16_t(num(1)), p, usLength);
            return "set " + Code(e);
        }
        if (op == "get") {
            if (a.size() < 2) return "get 5021";
            // The default is the largest length 16 bits can hold; buf=N makes the buffer smaller
            // to try the short-buffer cases.
            std::uint16_t n = std::uint16_t(opt.count("buf") ? std::stoul(opt["buf"]) : 65535);
            std::vector<std::uint8_t> v(n ? n : 1);
            std::uint32_t e = 0;
            if (strMode == "sealed") {
                // The sealed read takes the object id itself; the other two read the current row
                // and need the GotoObjectID below.
                e = d->ReadSealedProperty(num(0), std::uint16_t(num(1)), n ? v.data() : nullptr, &n);
            } else {
                if (!d->GotoObjectID(num(0))) return "get " + Code(JexSetLastError(5131, "no such object"));
                e = strMode == "hidden" ? d->ReadHiddenProperty(std::uint16_t(num(1)), n ? v.data() : nullptr, &n)
                                        : d->ReadProperty(std::uint16_t(num(1)), n ? v.data() : nullptr, &n);
            }
            // sum=1: the CRC-32 of a long value instead of its bytes.
            if (!e && opt.count("sum")) {
                char ac[16];
                // The sum covers n bytes, the length the read gave back, not the whole buffer.
                std::snprintf(ac, sizeof ac, "%08x", unsigned(CryptCrc32(v.data(), n)));
                return "get 0 " + std::to_string(n) + " crc=" + ac;
            }
            return "get " + Code(e) + " " + std::to_string(n) + " " + (e ? std::string() : Hex(v.data(), n));
        }
        if (op == "comment") {
            if (!d->GotoObjectID(num(0))) return "comment " + Code(JexSetLastError(5131, "no such object"));
            std::string s;
            const std::uint32_t e = d->GetComment(s);
            return "comment " + Code(e) + " " + s;
        }
        if (op == "key") {
            // The prefix is added here, so the script gives bare hex digits.
            const std::vector<std::uint8_t> v = Bytes("hex:" + (a.empty() ? std::string() : a[0]));
            // SetDictionaryKey gets a pointer without a length, so the size has to be right before
            // the call.
            if (v.size() != DD_DICTIONARY_KEY_SIZE) return "key 5021";
            d->SetDictionaryKey(v.data());
            return "key 0";
        }
        std::string strRights;
        // The first driver that returns true has taken the word and left its answer in strRights,
        // despite that name for all three. They work on the same open dictionary and decode names
        // with the same Text.
        if (DdRightsScriptOp(*d, op, a, opt, Text, strRights)) return strRights;
        if (DdObjectsScriptOp(*d, op, a, opt, Text, strRights)) return strRights;
        if (DdRiScriptOp(*d, op, a, opt, Text, strRights)) return strRights;
        return op + " 9030";
    }

private:
    // Makes the connection on first use and keeps it. After a failure the pointer is null again,
    // so the next line makes a new attempt.
    bool Connection()
    {
        if (pConnection_) return true;
        pConnection_ = VukNewObject<CCONNECTION>("", "", 2, 0, nullptr, nullptr, 0);
        // The object can exist and still carry an error from its construction; such a connection
        // is deleted rather than kept.
        if (pConnection_ && pConnection_->Result()) {
            VukDeleteObject(pConnection_);
            pConnection_ = nullptr;
        }
        return pConnection_ != nullptr;
    }

    CCONNECTION *pConnection_ = nullptr;
    CDICTIONARY *pDict_ = nullptr;
    // The single search shared by first, next and close; null when none is open.
    DD_FIND_HANDLE *pFind_ = nullptr;
};

// The return value does not show failed operations, as DdAnswerScript answers 0 regardless; their
// codes stand in the text. The driver is local, so its dictionary and connection are gone when the
// call returns.
int DdScript(const char *pszArgument, char *pszOut, unsigned int *puOutLength)
{
    Driver drv;
    return DdAnswerScript(pszArgument, pszOut, puOutLength, [&](const std::string &line) { return drv.Run(line); });
}

} // namespace

int DdSettingsTestEntry(const char *pszArgument, char *pszOut, unsigned int *puOutLength);
int DdQuery89TestEntry(const char *pszArgument, char *pszOut, unsigned int *puOutLength);

// Builds a short-lived connection object just to read which served connection it was bound to; 0
// means it could not be created.
std::uint32_t DdServedConnection()
{
    // An engine connection is bound to the connection the worker serves.
    CCONNECTION *c = VukNewObject<CCONNECTION>("", "", 2, 0, nullptr, nullptr, 0);
    if (!c) return 0;
    const std::uint32_t ul = c->ulServerConnection;
    VukDeleteObject(c);
    return ul;
}

DD_TEST_ENTRY DdFindTestEntry(const char *pszName)
{
    if (pszName && std::strcmp(pszName, "dd_settings") == 0) return DdSettingsTestEntry;
    if (pszName && std::strcmp(pszName, "dd_query89") == 0) return DdQuery89TestEntry;
    if (pszName && std::strcmp(pszName, "dd_script") == 0) return DdScript;
    // A name not found here, null included, falls through to the trigger lookup, whose null result
    // means that no entry has that name.
    if (DD_TEST_ENTRY p = DdFindRiRunTestEntry(pszName)) return p;
    return DdFindTriggerTestEntry(pszName);
}

#endif
