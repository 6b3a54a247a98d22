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
#include "dictionary/dd_login.h"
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

INTERNAL_ERROR Run(REQ89 &q)
{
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
    case 16:
        // The dictionary opens no linked dictionaries yet: none is active.
        plat::PutU16(q.u.pucDataBuffer, 0);
        q.ulReply = 2;
        return 0;
    default:
        // Tables, fields, indexes, views, procedures, triggers, links and
        // integrity rules are not kept as dictionary objects yet.
        return Refuse(q, 5004, "The dictionary does not keep this kind of object yet.");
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
    if (r != 0 && r != ErrMake(ERR_CLASS_CLIENT_API, 5133)) {
        q.ulReply = 0;
        q.usItems = 0;
    }
    std::uint32_t ulData = q.ulReply;
    if (ulData != 0 && ulData < u.ulDataBufferSize) u.pucDataBuffer[ulData++] = '\0';
    std::memset(h, 0, kReplyHeader);
    plat::PutU32(h, r);
    plat::PutU32(h + 4, q.ulReply);
    plat::PutU16(h + 8, q.usItems);
    u.usReplyHeaderLength = kReplyHeader;
    u.ulDataLength = ulData;
}
