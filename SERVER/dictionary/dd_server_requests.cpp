// Request 89: dictionary properties, object lists and permissions read by a
// client engine through the server, on the user's own dictionary connection
// (so with the user's rights). The request header (16 bytes):
//   +3 u8 sub-command, +4 u16 property id (kind, skip count or link number),
//   +6 u32 parent (1 none, 0 named in the data), +10 u32 object (0 named;
//   the list capacity), +14 u16 the client's buffer for one value.
// The reply header (11 bytes): u32 status, u32 data length, u16 items, u8 0.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "client/client_errors.h"
#include "client/error_codes.h"
#include "dictionary/cdiction.h"
#include "dictionary/dd_database.h"
#include "dictionary/dd_login.h"
#include "dictionary/dd_tables.h"
#include "runtime/alloc.h"
#include "jexi.h"
#include "platform/byteorder.h"
#include "runtime/error_log.h"
#include "runtime/server_tables.h"

namespace {

constexpr std::size_t kSub = 3, kId = 4, kParent = 6, kObject = 10, kBuffer = 14;
constexpr std::uint32_t kReplyHeader = 11;

struct REQ89 {
    std::uint32_t c;
    USER_ENTRY &u;
    CDICTIONARY *d;
    std::uint8_t ucSub;
    std::uint16_t usId;
    std::uint32_t ulParent, ulObject;
    std::uint16_t usBuffer;
    std::string strFirst, strSecond;   // the names of the request data
    std::uint32_t ulReply = 0;         // reply data length
    std::uint16_t usItems = 0;
    std::uint32_t ulNeeded = 0;        // sub-command 17, status 5005: the length the information needs
};

INTERNAL_ERROR Relay(REQ89 &q, std::uint32_t e)
{
    INTERNAL_ERROR r = e & 0xFFFF;
    DdRelayApiError(q.c, &r);
    return r;
}

INTERNAL_ERROR Refuse(REQ89 &q, std::uint32_t ulCode, const char *pszText)
{
    return Relay(q, JexSetLastError(ulCode, pszText));
}

bool Listed(std::uint16_t usId, std::initializer_list<std::pair<std::uint16_t, std::uint16_t>> ranges)
{
    for (const auto &[a, b] : ranges)
        if (usId >= a && usId <= b) return true;
    return false;
}

// One property value into the reply at data offset 4, by the value rules.
template <typename GET>
INTERNAL_ERROR Value(REQ89 &q, std::uint16_t usItemId, GET get)
{
    std::uint8_t *p = q.u.pucDataBuffer;
    const std::uint32_t ulRoom = q.u.ulDataBufferSize > 5 ? q.u.ulDataBufferSize - 5 : 0;
    const std::uint16_t usAsk = std::uint16_t(std::min<std::uint32_t>(q.usBuffer, std::min<std::uint32_t>(ulRoom, 0xFFFE)));
    std::uint16_t n = usAsk;
    const std::uint32_t e = get(p + 4, &n) & 0xFFFF;
    plat::PutU16(p, usItemId);
    if (e == 0) {
        if (usItemId == 1 && n < usAsk && n == strnlen(reinterpret_cast<const char *>(p + 4), n)) ++n;
        plat::PutU16(p + 2, n);
        q.ulReply = 4u + n;
        q.usItems = 1;
        return 0;
    }
    if (e == 5138) {
        JexClearLastError();
        plat::PutU16(p + 2, 0xFFFF);
        q.ulReply = 4;
        q.usItems = 1;
        return 0;
    }
    if (e == 5005) {
        INTERNAL_ERROR r = e;
        DdRelayApiError(q.c, &r);
        // The engine leaves a short buffer as it was: the value is read
        // whole and cut, so no bytes of an earlier reply go out.
        std::vector<std::uint8_t> v(std::max<std::uint16_t>(n, usAsk), 0);
        std::uint16_t nWhole = std::uint16_t(v.size());
        if (n > usAsk && (get(v.data(), &nWhole) & 0xFFFF) != 0) std::fill(v.begin(), v.end(), 0);
        std::memcpy(p + 4, v.data(), usAsk);
        plat::PutU16(p + 2, n);
        q.ulReply = 4u + usAsk;
        q.usItems = 1;
        return 0;
    }
    if (e == 5133 && q.u.usClientProtocol >= 20) {
        plat::PutU16(p + 2, n);
        q.ulReply = 4;
        q.usItems = 1;
    }
    return Relay(q, e);
}

INTERNAL_ERROR List(REQ89 &q, std::uint16_t usKind)
{
    char *p = reinterpret_cast<char *>(q.u.pucDataBuffer);
    const std::uint32_t ulCapacity = std::min<std::uint32_t>(q.ulObject, q.u.ulDataBufferSize > 1 ? q.u.ulDataBufferSize - 1 : 0);
    std::uint32_t ulSkip = q.usId;
    DD_FIND_HANDLE *pFind = nullptr;
    std::uint32_t e = 0;
    bool fFull = false;
    for (bool fFirst = true;; fFirst = false) {
        if (q.ulReply >= ulCapacity) {
            fFull = true;
            break;
        }
        std::uint16_t n = std::uint16_t(std::min<std::uint32_t>(ulCapacity - q.ulReply, 0xFFFF));
        e = fFirst ? q.d->FindFirstObject(usKind, q.strFirst.c_str(), p + q.ulReply, &n, &pFind)
                   : q.d->FindNextObject(pFind, p + q.ulReply, &n);
        if (e == 5005) {
            fFull = true;
            break;
        }
        if (e) break;
        if (ulSkip) {
            --ulSkip;
            continue;
        }
        if (q.ulReply + n + 2 > ulCapacity) {
            fFull = true;
            break;
        }
        p[q.ulReply + n - 1] = ';';
        p[q.ulReply + n] = '\0';
        q.ulReply += n;
        ++q.usItems;
    }
    if (pFind) q.d->FindClose(pFind);
    if (fFull || e == 5005 || e == 5137) {
        JexClearLastError();
        if (!fFull && q.ulReply) --q.ulReply;   // a complete list: no ';' after its last name
        p[q.ulReply] = '\0';
        return 0;
    }
    q.ulReply = 0;
    q.usItems = 0;
    if (e == 5132) return Relay(q, e);
    return DdLogApiError(q.c, e, "dictionary object list");
}

// The selector text of a permission read: "letters:parent:object".
INTERNAL_ERROR Permissions(REQ89 &q)
{
    const std::string &s = q.strSecond;
    std::uint32_t ulMask = 0;
    bool fInherited = false;
    std::size_t i = 0;
    if (q.u.usClientProtocol >= 20) {
        bool fC = false, fG = false;
        for (;; ++i) {
            if (i >= s.size()) return ERR_BAD_COMMAND_VALUE;
            const char ch = s[i];
            if (ch == ':') break;
            if (ch == 'C') fC = true;
            else if (ch == 'G') fG = true;
            else if (ch == 'I') fInherited = true;
            else return ERR_BAD_COMMAND_VALUE;
        }
        ulMask = fC && fG ? 0x8FFFFF8Fu : fC ? 0xFFFF0080u : fG ? 0x8000FFFFu : 0;
    } else {
        if (s.empty()) return ERR_BAD_COMMAND_VALUE;
        fInherited = s[0] == 'I';
        i = 1;
        if (i >= s.size() || s[i] != ':') return ERR_BAD_COMMAND_VALUE;
    }
    ++i;   // behind the first ':'
    std::string strParent, strObject;
    bool fParent = false;
    if (i < s.size() && s[i] == ':') {
        strObject = s.substr(i + 1);
    } else {
        const std::size_t k = s.find(':', i);
        if (k == std::string::npos) return ERR_BAD_COMMAND_VALUE;
        strParent = s.substr(i, k - i);
        strObject = s.substr(k + 1);
        fParent = true;
    }
    if (q.usBuffer < 4) {
        plat::PutU16(q.u.pucDataBuffer, q.usId);
        plat::PutU16(q.u.pucDataBuffer + 2, 4);
        q.ulReply = 4 + q.usBuffer;
        q.usItems = 1;
        return 0;
    }
    return Value(q, q.usId, [&](std::uint8_t *pucOut, std::uint16_t *pn) -> std::uint32_t {
        std::uint32_t ulRights = ulMask;
        const std::uint32_t e = q.d->GetPermissions(q.usId, strObject.c_str(), fParent ? strParent.c_str() : nullptr,
                                                   q.strFirst.c_str(), fInherited, &ulRights);
        if (e) return e;
        plat::PutU32(pucOut, ulRights);
        *pn = 4;
        return 0;
    });
}

// The validation rules of a table (13): items {u16 field number (0 the
// table), u16 property id, u16 length} and the value, from the data start.
// The rules are read unchecked, as the engine that enforces them needs
// them; the user must hold some right on the table to learn them.
INTERNAL_ERROR TableRules(REQ89 &q)
{
    CDICTIONARY *d = q.d;
    std::string strTable = q.strFirst;
    if (strTable.size() > 1 && strTable[0] == ':') {
        std::string strAlias, strRest;
        const std::size_t k = strTable.find("::", 2);
        if (k != std::string::npos && DdSplitLinkName(strTable.c_str(), strAlias, strRest) == 0) {
            if (const std::uint32_t e = q.d->OpenLink(strAlias.c_str(), &d)) return DdLogApiError(q.c, e, "rules' link");
            strTable = strRest;
        }
    }
    std::uint8_t auc[2] = {};
    std::uint16_t n = 2;
    if (const std::uint32_t e = d->GetTableProperty(strTable.c_str(), DD_P_TABLE_FIELD_COUNT, auc, &n)) {
        if ((e & 0xFFFF) == 5054 || (e & 0xFFFF) == 5132) return Relay(q, e);
        return DdLogApiError(q.c, e, "rules' field count");
    }
    const std::uint16_t usFields = plat::GetU16(auc);
    // Grows the connection's buffer (its contents kept) while a value does
    // not fit; the reply has a ceiling all the same.
    constexpr std::uint32_t kCeiling = 4u << 20;
    auto item = [&](std::uint16_t usField, std::uint16_t usId) -> INTERNAL_ERROR {
        for (;;) {
            const std::uint32_t ulFree = q.u.ulDataBufferSize > q.ulReply + 1 ? q.u.ulDataBufferSize - q.ulReply - 1 : 0;
            std::uint16_t usLen = ulFree < 7 ? 0 : std::uint16_t(std::min<std::uint32_t>(ulFree, 0xFFFF) - 6);
            if (usId == DD_P_FIELD_CAN_BE_NULL) usLen = std::min<std::uint16_t>(usLen, 2);
            std::uint8_t *p = q.u.pucDataBuffer + q.ulReply;
            const std::uint16_t usAsk = std::uint16_t(usId | DD_PROPERTY_SERVER);
            const std::uint32_t e = (usField == 0 ? d->GetTableProperty(strTable.c_str(), usAsk, p + 6, &usLen)
                                                  : d->GetFieldProperty(strTable.c_str(),
                                                                        reinterpret_cast<const char *>(std::uintptr_t(usField)),
                                                                        usAsk, p + 6, &usLen)) & 0xFFFF;
            if (e == 5138) {
                JexClearLastError();
                return 0;
            }
            if (e == 5005 && q.u.ulDataBufferSize < kCeiling && ulFree < 0xFFFF) {
                JexClearLastError();
                if (const INTERNAL_ERROR r = MemGrowUserBuffer(q.c, q.u.ulDataBufferSize * 2, true)) {
                    LOG_ERROR(r, q.c, "rules' reply buffer");
                    return r;
                }
                continue;
            }
            if (e) {
                const INTERNAL_ERROR r = ErrMake(DD_ERR_CLASS_RULES, e);
                DdLogApiError(q.c, e, "table rules");
                return r;
            }
            if (usId == DD_P_FIELD_CAN_BE_NULL && plat::GetU16(p + 6) != 0) return 0;   // only fields that must not be empty
            plat::PutU16(p, usField);
            plat::PutU16(p + 2, usId);
            plat::PutU16(p + 4, usLen);
            q.ulReply += 6u + usLen;
            ++q.usItems;
            return 0;
        }
    };
    for (const std::uint16_t usId : {DD_P_TABLE_VALIDATION, DD_P_TABLE_VALIDATION_MSG})
        if (const INTERNAL_ERROR r = item(0, usId)) return r;
    for (std::uint16_t f = 1; f <= usFields; ++f)
        for (const std::uint16_t usId : {DD_P_FIELD_CAN_BE_NULL, DD_P_FIELD_MIN, DD_P_FIELD_MAX, DD_P_FIELD_MSG, DD_P_FIELD_DEFAULT})
            if (const INTERNAL_ERROR r = item(f, usId)) return r;
    return 0;
}

// The name of the object id the request names, which must be of the kind
// asked and below the parent given (0: top level).
INTERNAL_ERROR NameOfId(REQ89 &q, std::uint32_t ulId, std::uint16_t usKind, std::uint32_t ulParent, std::string &strOut)
{
    std::uint16_t usIs = 0;
    char ac[256] = {};
    std::uint16_t n = sizeof ac;
    if (!q.d->GotoObjectID(ulId) || q.d->GetObjectKind(&usIs) || usIs != usKind ||
        (ulParent && q.d->CurrentParent() != ulParent) || q.d->GetObjectName(ac, &n)) {
        JexClearLastError();
        return Refuse(q, 5021, usKind == DD_TABLE ? "Table name" : "Object id");
    }
    strOut.assign(ac, strnlen(ac, sizeof ac));
    return 0;
}

// Sub-commands 1, 15 (offset 10) and 2, 21, 22 (offset 6 the table, offset
// 10 the field, index file or order) may give ids instead of names; a field
// may also be given by its number, which the engine takes as it is.
INTERNAL_ERROR NamesOfIds(REQ89 &q, std::string &strA, std::string &strB, const char **ppszField)
{
    if ((q.ucSub == 1 || q.ucSub == 15) && q.ulObject != 0)
        return NameOfId(q, q.ulObject, q.ucSub == 1 ? DD_TABLE : DD_RELATION, 0, strA);
    if (q.ucSub != 2 && q.ucSub != 21 && q.ucSub != 22) return 0;
    std::uint32_t ulTable = 0;
    if (q.ulParent != 0) {
        if (const INTERNAL_ERROR r = NameOfId(q, q.ulParent, DD_TABLE, 0, strA)) return r;
        ulTable = q.ulParent;
        // Without a parent name in the data the object's name comes first.
        if (q.ulObject == 0) strB = q.strFirst;
    } else if (!q.d->FindObject(1, "Table", strA.c_str(), &ulTable)) {
        ulTable = 0;
    }
    if (q.ulObject == 0) return 0;
    if (q.ucSub == 2 && ulTable) {
        // A small number is a field number.
        std::uint8_t auc[2] = {};
        std::uint16_t n = 2;
        if (q.d->GetTableProperty(strA.c_str(), DD_P_TABLE_FIELD_COUNT | DD_PROPERTY_SERVER, auc, &n) == 0 &&
            q.ulObject <= plat::GetU16(auc)) {
            *ppszField = reinterpret_cast<const char *>(std::uintptr_t(q.ulObject));
            return 0;
        }
        JexClearLastError();
    }
    if (!ulTable) return Refuse(q, 5132, "There is no such named table in the data dictionary.");
    return NameOfId(q, q.ulObject, q.ucSub == 2 ? DD_FIELD : q.ucSub == 21 ? DD_INDEX : DD_KEY, ulTable, strB);
}

INTERNAL_ERROR Run(REQ89 &q)
{
    const std::uint32_t h = q.u.ulDictConnection;
    // Ids the server's own code reads (the rights bypass bit, the login and
    // block ids) are never taken from the wire.
    const bool fProperty = q.ucSub == 1 || q.ucSub == 2 || q.ucSub == 3 || q.ucSub == 8 || q.ucSub == 12 ||
                           q.ucSub == 15 || (q.ucSub >= 19 && q.ucSub <= 23) || q.ucSub == 26;
    if (fProperty && ((q.usId & 0x4000) != 0 || q.usId >= 6900))
        return Refuse(q, 5126, "The specified property cannot be read through the server.");
    switch (q.ucSub) {
    case 3:
        if (!Listed(q.usId, {{1, 3}, {100, 100}, {102, 119}})) return Refuse(q, 5126, nullptr);
        return Value(q, q.usId, [&](std::uint8_t *p, std::uint16_t *n) { return q.d->GetDatabaseProperty(q.usId, p, n); });
    case 19:
        if (!Listed(q.usId, {{1, 1}, {3, 3}, {1001, 1005}})) return Refuse(q, 5126, nullptr);
        return Value(q, q.usId, [&](std::uint8_t *p, std::uint16_t *n) {
            return q.d->GetUserGroupProperty(q.strFirst.c_str(), q.usId, p, n);
        });
    case 20:
        if (!Listed(q.usId, {{1, 1}, {3, 3}, {107, 107}, {113, 113}, {1001, 1005}, {1102, 1102}}))
            return Refuse(q, 5126, nullptr);
        return Value(q, q.usId, [&](std::uint8_t *p, std::uint16_t *n) {
            return q.d->GetUserProperty(q.strFirst.c_str(), q.usId, p, n);
        });
    case 4: return List(q, DD_TABLE);
    case 5: return List(q, DD_KEY);
    case 6: return List(q, DD_INDEX);
    case 7: return List(q, DD_FIELD);
    case 9: return List(q, DD_VIEW);
    case 10: return List(q, 7);
    case 11: return List(q, DD_PROC);
    case 14: return List(q, DD_RELATION);
    case 18: return List(q, 13);
    case 24: return List(q, DD_TRIGGER);
    case 25: return List(q, DD_LINK);
    case 27: return List(q, DD_USER);
    case 28: return List(q, DD_GROUP);
    case 29: return Permissions(q);
    case 13: return TableRules(q);
    case 16: {
        std::uint16_t usLinks = 0;
        if (const std::uint32_t e = JexGetNumActiveLinks(h, &usLinks)) return Relay(q, e);
        plat::PutU16(q.u.pucDataBuffer, usLinks);
        q.ulReply = 2;
        return 0;
    }
    case 17: {
        const std::uint32_t ulRoom = q.u.ulDataBufferSize > 1 ? q.u.ulDataBufferSize - 1 : 0;
        std::uint16_t n = std::uint16_t(std::min<std::uint32_t>({q.usBuffer, ulRoom, 0xFFFE}));
        const std::uint16_t usAsk = n;
        const std::uint32_t e = JexGetActiveLinkInfo(h, q.usId, reinterpret_cast<char *>(q.u.pucDataBuffer), &n) & 0xFFFF;
        if (e == 0) {
            q.ulReply = n;
            return 0;
        }
        if (e == 5005) {
            q.ulNeeded = n;
            q.ulReply = usAsk;
            return 5005;
        }
        const INTERNAL_ERROR r = Relay(q, e);
        LOG_ERROR(r, q.c, "active link information");
        return r;
    }
    default:
        break;
    }
    // The property reads by name. An object given by id is read by its
    // name: the engine's by-id form skips the rights checks of the reads.
    std::string strA = q.strFirst, strB = q.strSecond;
    const char *pszField = nullptr;   // sub-command 2: a field by number
    if (const INTERNAL_ERROR r = NamesOfIds(q, strA, strB, &pszField)) return r;
    const char *a = strA.c_str(), *b = pszField ? pszField : strB.c_str();
    auto read = [&](auto fn) { return Value(q, q.usId, fn); };
    switch (q.ucSub) {
    case 1:
        if (!Listed(q.usId, {{1, 1}, {3, 3}, {200, 218}}))
            return Refuse(q, 5126, "The specified property cannot be read for a table object.");
        return read([&](std::uint8_t *p, std::uint16_t *n) { return JexDDGetTableProperty(h, a, q.usId, p, n); });
    case 2:
        if (!Listed(q.usId, {{1, 1}, {3, 3}, {300, 309}})) return Refuse(q, 5126, nullptr);
        return read([&](std::uint8_t *p, std::uint16_t *n) { return JexDDGetFieldProperty(h, a, b, q.usId, p, n); });
    case 8:
        if (!Listed(q.usId, {{1, 1}, {700, 701}})) return Refuse(q, 5126, nullptr);
        return read([&](std::uint8_t *p, std::uint16_t *n) { return JexDDGetViewProperty(h, a, q.usId, p, n); });
    case 12:
        if (!Listed(q.usId, {{1, 1}, {800, 804}})) return Refuse(q, 5126, nullptr);
        return read([&](std::uint8_t *p, std::uint16_t *n) { return JexDDGetProcedureProperty(h, a, q.usId, p, n); });
    case 15:
        return read([&](std::uint8_t *p, std::uint16_t *n) { return JexDDGetRefIntegrityProperty(h, a, q.usId, p, n); });
    case 21:
        if (!Listed(q.usId, {{900, 903}}))
            return Refuse(q, 5126, "The specified property is not valid for index file object.");
        return read([&](std::uint8_t *p, std::uint16_t *n) { return JexDDGetIndexFileProperty(h, a, b, q.usId, p, n); });
    case 22:
        if (!Listed(q.usId, {{400, 410}})) return Refuse(q, 5126, nullptr);
        return read([&](std::uint8_t *p, std::uint16_t *n) { return JexDDGetIndexProperty(h, a, b, q.usId, p, n); });
    case 23:
        if (!Listed(q.usId, {{1, 1}, {1400, 1408}})) return Refuse(q, 5126, nullptr);
        return read([&](std::uint8_t *p, std::uint16_t *n) { return JexDDGetTriggerProperty(h, a, q.usId, p, n); });
    case 26:
        if (!Listed(q.usId, {{1, 3}, {1300, 1302}})) return Refuse(q, 5126, nullptr);
        return read([&](std::uint8_t *p, std::uint16_t *n) { return JexDDGetLinkProperty(h, a, q.usId, p, n); });
    default:
        return ERR_BAD_REQUEST_CODE;
    }
}

// The header checks of each sub-command: offsets 6 and 10 as demanded.
bool HeaderFits(const REQ89 &q)
{
    switch (q.ucSub) {
    case 1: case 15: return q.ulParent == 1;
    case 3: return q.ulParent == 0;
    case 8: case 12: case 19: case 20: return q.ulParent == 1 && q.ulObject == 0;
    case 13: return q.ulParent == 1;
    case 16: case 17: return q.ulParent == 0 && q.ulObject == 1;
    case 29: return q.ulParent == 0 && q.ulObject == 0;
    default: return true;
    }
}

// The names of the request data, each NUL-terminated inside it.
bool TakeNames(REQ89 &q)
{
    const char *p = reinterpret_cast<const char *>(q.u.pucDataBuffer);
    const std::uint32_t n = std::min(q.u.ulDataLength, q.u.ulDataBufferSize);
    std::uint32_t at = 0;
    auto take = [&](std::string &s) {
        if (at >= n) return true;   // absent: empty
        const char *pEnd = static_cast<const char *>(std::memchr(p + at, 0, n - at));
        if (!pEnd) return false;
        s.assign(p + at, std::size_t(pEnd - (p + at)));
        at = std::uint32_t(pEnd - p) + 1;
        return true;
    };
    return take(q.strFirst) && take(q.strSecond);
}

} // namespace

void DdQueryDictionaryProperties(std::uint32_t ulConnection, REQUEST_HEADER *pstHeader)
{
    USER_ENTRY &u = gpstUserTable[ulConnection];
    std::uint8_t *h = pstHeader->aucBytes;
    REQ89 q{ulConnection, u, nullptr, h[kSub], plat::GetU16(h + kId), plat::GetU32(h + kParent),
            plat::GetU32(h + kObject), plat::GetU16(h + kBuffer), {}, {}};
    INTERNAL_ERROR r = DdApplyUserSettings(ulConnection);
    if (r == 0) {
        JexClearLastError();
        u.szApiErrorText[0] = '\0';
        q.d = DdDictionaryOf(u.ulDictConnection);
        if (q.ucSub == 0 || q.ucSub > 29) {
            r = ERR_BAD_REQUEST_CODE;
            LOG_ERROR(r, ulConnection, "request 89 sub-command");
        } else if (!HeaderFits(q) || !TakeNames(q) || !u.pucDataBuffer || u.ulDataBufferSize < 8) {
            r = ERR_BAD_COMMAND_VALUE;
            LOG_ERROR(r, ulConnection, "request 89 header");
        } else if (!q.d) {
            r = Refuse(q, 5125, nullptr);
        } else {
            r = Run(q);
        }
    }
    const bool fShortLink = r == 5005 && q.ucSub == 17;
    if (r != 0 && r != ErrMake(ERR_CLASS_CLIENT_API, 5133) && !fShortLink) {
        q.ulReply = 0;
        q.usItems = 0;
    }
    std::uint32_t ulData = q.ulReply;
    // The data go with their NUL, except the cut link information, which
    // is exactly the client's buffer.
    if (!fShortLink && ulData != 0 && ulData < u.ulDataBufferSize) u.pucDataBuffer[ulData++] = '\0';
    std::memset(h, 0, kReplyHeader);
    plat::PutU32(h, r);
    plat::PutU32(h + 4, fShortLink ? q.ulNeeded : q.ulReply);
    plat::PutU16(h + 8, q.usItems);
    u.usReplyHeaderLength = kReplyHeader;
    u.ulDataLength = ulData;
}
