// The dictionary object's notice to the server's dictionary cache (table
// set commands 30 and 31 on the dictionary's handle): after the dictionary
// changed a database property, a user's property or removed a user, the
// logins the server serves from its cache follow the change.
#include <cstring>
#include <new>
#include <vector>

#include "client/client_errors.h"
#include "client/vuk_requests.h"
#include "client/vuk_table.h"

namespace {

constexpr std::uint8_t kSetDatabaseValue = 30;
constexpr std::uint8_t kSetUserValue = 31;
constexpr std::uint16_t kUserRemoved = 6902;

bool SentAsValue(std::uint16_t usCode)
{
    return usCode == 103 || usCode == 104 || usCode == 107 || usCode == 108 || usCode == 109 || usCode == 113;
}

bool SentAsText(std::uint16_t usCode) { return usCode == 114 || usCode == 115 || usCode == 117 || usCode == 118; }

} // namespace

std::uint32_t CTABLE::vqDumpCache(std::uint16_t usCode, const char *pszName, std::uint16_t usValue,
                                  std::uint16_t usLength, const std::uint8_t *pucBuffer)
{
    DiscardReadAhead();
    VUK_HEADER h(38, usServerHandle, 8);
    h.U16(4, usCode);
    std::uint8_t r[4] = {};
    if (SentAsValue(usCode)) {
        h.U8(3, kSetDatabaseValue);
        h.U16(6, usValue);
        return VukSendHeader(pConnection, "vqDumpCache", h, r, 4);
    }
    if (SentAsText(usCode)) {
        h.U8(3, kSetDatabaseValue);
        h.U16(6, pucBuffer ? usLength : 0);
        return VukSendHeader(pConnection, "vqDumpCache", h, r, 4, pucBuffer, pucBuffer ? usLength : 0);
    }
    // A user's value: the name, its NUL and the value (a removed user: the
    // name alone).
    const std::size_t nName = pszName ? strnlen(pszName, 0xFFFF) : 0;
    const std::size_t nValue = usCode == kUserRemoved || !pucBuffer ? 0 : usLength;
    if (nName + 1 + nValue > 0xFFFF) return JexSetLastError(5005, "vqDumpCache");
    std::vector<std::uint8_t> data;
    try {
        data.reserve(nName + 1 + nValue);
    } catch (const std::bad_alloc &) {
        return JexSetInternalError(5001, __FILE__, __LINE__);
    }
    data.insert(data.end(), pszName, pszName + nName);
    data.push_back(0);
    if (nValue) data.insert(data.end(), pucBuffer, pucBuffer + nValue);
    h.U8(3, kSetUserValue);
    h.U16(6, std::uint16_t(nName));
    return VukSendHeader(pConnection, "vqDumpCache", h, r, 4, data.data(), std::uint32_t(data.size()));
}
