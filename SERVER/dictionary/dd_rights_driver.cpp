/*
 * Turns one already split script operation into a call on a CDICTIONARY and one answer line,
 * compiled only when JEX_FILE_FAULTS is defined. DdRightsScriptOp picks the branch by the
 * operation's name, converts arguments and options with small local helpers, makes the call and
 * hands its code to Answer. The dictionary is the caller's, so what one operation changes is there
 * for the next. Answer reads the text of the last error, so it has to run before another
 * dictionary call can replace that text.
 */
#ifdef JEX_FILE_FAULTS
#include "dictionary/dd_rights_driver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "client/client_errors.h"
#include "dictionary/cdiction.h"

namespace {

// "op code [value] [msg=text]": the text last, since it has blanks.
std::string Answer(const std::string &op, std::uint32_t e, const std::string &strValue = "")
{
    // Only the low 16 bits of the code are printed, while the message depends on the whole value.
    // An empty value is left out together with its blank.
    std::string s = op + " " + std::to_string(e & 0xFFFF) + (strValue.empty() ? "" : " " + strValue);
    if (e) s += std::string(" msg=") + VukGetLastErrorText();
    return s;
}

std::string HexMask(std::uint32_t ul)
{
    // The longest result, 0xFFFFFFFF, takes 11 bytes with its NUL.
    char ac[16];
    std::snprintf(ac, sizeof ac, "0x%X", unsigned(ul));
    return ac;
}

} // namespace

// A number that cannot be parsed makes std::stoul throw, and nothing here catches it, so the
// exception reaches the caller.
bool DdRightsScriptOp(CDICTIONARY &d, const std::string &op, const std::vector<std::string> &a,
                      std::map<std::string, std::string> &opt, std::string (*text)(const std::string &),
                      std::string &strOut)
{
    // Base 0 lets the prefix choose: 0x10 is 16, 010 is 8, 10 is ten. A missing argument counts as
    // 0.
    auto num = [&](std::size_t i) { return i < a.size() ? std::uint32_t(std::stoul(a[i], nullptr, 0)) : 0u; };
    auto name = [&](std::size_t i) { return i < a.size() && a[i] != "-" ? text(a[i]) : std::string(); };
    // The pointer lives only as long as the string behind it, which is why the branches keep names
    // in locals across the call.
    auto ptr = [](const std::string &s) { return s.empty() ? nullptr : s.c_str(); };
    const std::uint16_t usField = std::uint16_t(opt.count("field") ? std::stoul(opt["field"]) : 0);
    const std::uint16_t usFields = std::uint16_t(opt.count("fields") ? std::stoul(opt["fields"]) : 0);
    std::uint32_t ulOut = 0, ulId = 0;
    if (op == "grant" || op == "revoke") {
        const std::string o = name(1), p = name(2), g = name(3);
        strOut = Answer(op, d.ChangePermission(std::uint16_t(num(0)), ptr(o), ptr(p), g.c_str(), num(4), op == "grant" ? 1 : 0));
    } else if (op == "perms") {
        const std::string o = name(1), p = name(2), g = name(3);
        // The mask goes both ways: the rights asked for go in, the call's answer comes out.
        ulOut = num(5);
        // The call stands in its own statement because the order in which arguments are evaluated
        // is unspecified; inside Answer's argument list HexMask could read ulOut too early.
        const std::uint32_t e = d.GetPermissions(std::uint16_t(num(0)), ptr(o), ptr(p), g.c_str(), num(4) != 0, &ulOut);
        strOut = Answer(op, e, HexMask(ulOut));
    } else if (op == "eff") {
        const std::uint32_t e = d.GetEffectiveRights(num(0), num(1), usField, usFields, num(2) != 0, num(3) != 0, num(4), &ulOut);
        strOut = Answer(op, e, HexMask(ulOut));
    } else if (op == "rights") {
        ulOut = num(1);
        const std::uint32_t e = d.CheckRights(num(0), &ulOut);
        strOut = Answer(op, e, HexMask(ulOut));
    } else if (op == "access") {
        bool b = false;
        const std::uint32_t e = d.CheckColumnAccess(num(0), usFields, usField, num(1) != 0, num(2), &b);
        strOut = Answer(op, e, (b ? "1" : "0"));
    } else if (op == "tablerights") {
        // tablerights TABLE MASK [cols=N]: the rights missing and the column bytes
        ulOut = num(1);
        // Without cols= the call gets a null column buffer, which asks for the table-wide answer.
        // With it, n carries the room in and the count out.
        std::vector<std::uint8_t> cols(opt.count("cols") ? std::stoul(opt["cols"]) : 0);
        std::uint16_t n = std::uint16_t(cols.size());
        const std::uint32_t e = d.GetTableRights(num(0), &ulOut, opt.count("cols") ? cols.data() : nullptr, &n);
        std::string strCols;
        // Column bytes are written in decimal without separators: 1, 3 and 0 become 130. The three
        // column bits add up to at most 7, so each takes one digit.
        for (std::uint16_t i = 0; i < n; ++i) strCols += std::to_string(cols[i]);
        strOut = Answer(op, e, HexMask(ulOut) + "/" + std::to_string(n) + (strCols.empty() ? "" : "/" + strCols));
    } else if (op == "replace") {
        strOut = Answer(op, d.ReplaceRightsObject(num(0), num(1)));
    } else if (op == "unperm") {
        strOut = Answer(op, d.RemovePermissions(num(0)));
    } else if (op == "cancreate") {
        strOut = Answer(op, d.CheckCreatePermission(std::uint16_t(num(0))));
    } else if (op == "mkuser") {
        const std::string u = name(0), g = opt.count("group") ? text(opt["group"]) : std::string();
        const std::string pw = opt.count("pw") ? text(opt["pw"]) : std::string();
        // No pw= passes a null password, whereas an empty pw= passes an empty string; an empty
        // group becomes null.
        const std::uint32_t e = d.CreateUser(ptr(g), u.c_str(), opt.count("pw") ? pw.c_str() : nullptr, nullptr);
        // The lookup runs only after success, so a failure keeps its own error text and answers
        // with id 0.
        if (!e) d.FindObject(1, "User", u.c_str(), &ulId);
        strOut = Answer(op, e, std::to_string(ulId));
    } else if (op == "mkgroup") {
        const std::string g = name(0);
        const std::uint32_t e = d.CreateUserGroup(g.c_str(), nullptr);
        if (!e) d.FindObject(1, "Group", g.c_str(), &ulId);
        strOut = Answer(op, e, std::to_string(ulId));
    } else if (op == "deluser") {
        strOut = Answer(op, d.DeleteUser(name(0).c_str()));
    } else if (op == "delgroup") {
        strOut = Answer(op, d.DeleteUserGroup(name(0).c_str()));
    } else if (op == "renuser" || op == "rengroup") {
        const std::string strOld = name(0), strNew = name(1);
        strOut = Answer(op, op == "renuser" ? d.RenameUser(ptr(strOld), ptr(strNew)) : d.RenameUserGroup(ptr(strOld), ptr(strNew)));
    } else if (op == "join" || op == "leave") {
        strOut = Answer(op, d.ChangeGroupMembership(name(0).c_str(), name(1).c_str(), op == "join" ? 1 : 2));
    } else if (op == "groups") {
        std::vector<std::uint32_t> ids;
        const std::uint32_t e = d.GetUserGroups(num(0), ids);
        std::string strIds;
        for (std::uint32_t g : ids) strIds += (strIds.empty() ? "" : " ") + std::to_string(g);
        strOut = Answer(op, e, strIds);
    } else if (op == "setpw") {
        strOut = Answer(op, d.SetUserPassword(num(0), name(1).c_str()));
    } else if (op == "checkpw") {
        const std::string pw = name(0);
        // No argument gives null, but "-" gives an empty password, so both cases can be scripted.
        strOut = Answer(op, d.CheckUserPassword(a.empty() ? nullptr : pw.c_str()));
    } else if (op == "dbget" || op == "uget" || op == "gget") {
        // uget/gget NAME ID: the name first; server=1 adds the login code's bit
        const std::size_t k = op == "dbget" ? 0 : 1;
        const std::uint16_t usId = std::uint16_t(num(k) | (opt.count("server") ? 0x4000u : 0u));
        const std::string strName = name(0);
        // n is the room going in and the length coming out.
        std::uint16_t n = std::uint16_t(opt.count("buf") ? std::stoul(opt["buf"]) : 1024);
        // At least one byte is allocated, so buf=0 still passes a usable pointer with a length of
        // 0.
        std::vector<std::uint8_t> v(n ? n : 1);
        // Some reads take input through the same buffer, as the session token check in
        // FollowSessionToken does. The text is cut to the buffer, and n stays the room, not the
        // text's length.
        if (opt.count("in")) {
            const std::string strIn = text(opt["in"]);
            std::memcpy(v.data(), strIn.data(), std::min<std::size_t>(strIn.size(), v.size()));
        }
        const std::uint32_t e = op == "dbget" ? d.GetDatabaseProperty(usId, v.data(), &n)
                                : op == "uget" ? d.GetUserProperty(ptr(strName), usId, v.data(), &n)
                                               : d.GetUserGroupProperty(ptr(strName), usId, v.data(), &n);
        // The length is printed on failure too, but the bytes only on success.
        std::string strHex = std::to_string(n) + (e ? "" : " ");
        // The second bound keeps the loop inside the buffer should the reported length exceed it.
        for (std::uint16_t i = 0; !e && i < n && i < v.size(); ++i) {
            char ac[4];
            std::snprintf(ac, sizeof ac, "%02x", v[i]);
            strHex += ac;
        }
        strOut = Answer(op, e, strHex);
    } else if (op == "dbset" || op == "uset" || op == "gset") {
        // VALUE: unset (none), u16:N (two bytes) or a text (hex:/text:) given as is
        const std::size_t k = op == "dbset" ? 0 : 1;
        const std::uint16_t usId = std::uint16_t(num(k) | (opt.count("server") ? 0x4000u : 0u));
        const std::string strName = name(0);
        const std::string strRaw = a.size() > k + 1 ? a[k + 1] : "unset";
        std::string v;
        if (strRaw.rfind("u16:", 0) == 0) {
            const unsigned u = unsigned(std::stoul(strRaw.substr(4)));
            // Low byte first: u16:258 gives the bytes 02 01. The string keeps zero bytes, so u16:0
            // still has length 2.
            v = std::string{char(u & 0xFF), char(u >> 8)};
        } else if (strRaw != "unset") {
            v = text(strRaw);
        }
        // Unset is a null pointer with length 0; a text that decodes to nothing also has length 0
        // but a pointer that is not null.
        const std::uint8_t *pv = strRaw == "unset" ? nullptr : reinterpret_cast<const std::uint8_t *>(v.data());
        const std::uint16_t usLen = std::uint16_t(v.size());
        const std::uint32_t e = op == "dbset" ? d.SetDatabaseProperty(usId, pv, usLen)
                                : op == "uset" ? d.SetUserProperty(ptr(strName), usId, pv, usLen)
                                               : d.SetUserGroupProperty(ptr(strName), usId, pv, usLen);
        strOut = Answer(op, e);
    } else if (op == "dkey") {
        strOut = "dkey ";
        // The key pointer is read directly, without a dictionary call, so this answer has neither
        // code nor message.
        if (!d.pucKey) strOut += "none";
        for (std::uint32_t i = 0; d.pucKey && i < DD_DICTIONARY_KEY_SIZE; ++i) {
            char ac[4];
            std::snprintf(ac, sizeof ac, "%02x", d.pucKey[i]);
            strOut += ac;
        }
    } else {
        // An unknown operation leaves strOut untouched.
        return false;
    }
    return true;
}

#endif
