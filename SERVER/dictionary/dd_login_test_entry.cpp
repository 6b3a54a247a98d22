// Test builds only: "dd_settings", an entry of the test seam that answers
// the engine settings the worker holds now (date format, show deleted,
// epoch, decimals) and the exact setting of the served user's dictionary
// connection, so that tests see whose settings a worker applied last; and
// the table-encryption password the served user's dictionary reads (its
// key loaded), the engine's live handles (every connection, dictionary and
// table object holds one), the users' dictionary connections open and the
// counts of the dictionary login cache. "dd_query89": the builder of
// request 89 on a fresh engine connection of the served client.
#ifdef JEX_FILE_FAULTS
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include <sstream>
#include <vector>

#include "client/client_errors.h"
#include "client/vuk_connection.h"
#include "client/vuk_dd_requests.h"
#include "client/vuk_object.h"
#include "dictionary/cdiction.h"
#include "dictionary/dd_login.h"
#include "runtime/alloc.h"
#include "dictionary/dd_server_cache.h"
#include "jexi.h"
#include "runtime/dispatch.h"
#include "runtime/server_tables.h"

int DdSettingsTestEntry(const char *pszArgument, char *pszOut, unsigned int *puOutLength)
{
    (void)pszArgument;
    char acFormat[32] = {};
    std::uint16_t usLen = sizeof acFormat, usDeleted = 0, usEpoch = 0, usDecimals = 0, usExact = 0xFFFF;
    JexGetDateFormat(acFormat, &usLen);
    JexGetDeleted(&usDeleted);
    JexGetEpoch(&usEpoch);
    JexGetDecimals(&usDecimals);
    // The table-encryption password as the user's dictionary reads it for
    // the server: right only with the right dictionary key loaded.
    std::string strTablePassword = "-";
    THREAD_ENTRY *pstThread = nullptr;
    if (ReqGetThreadContext(&pstThread) == 0)
        if (USER_ENTRY *u = UserEntry(pstThread->ulConnection))
            if (u->ulDictConnection != 0 && u->ulDictConnection != DD_CONNECTION_PENDING) {
                JexGetExact22(u->ulDictConnection, &usExact);
                if (CDICTIONARY *d = DdDictionaryOf(u->ulDictConnection)) {
                    char ac[32] = {};
                    std::uint16_t n = sizeof ac - 1;
                    const std::uint32_t e = d->GetDatabaseProperty(0x4000 | 105, reinterpret_cast<std::uint8_t *>(ac), &n);
                    strTablePassword = e ? "code" + std::to_string(e & 0xFFFF) : std::string(ac, strnlen(ac, n));
                    JexClearLastError();
                }
            }
    std::uint32_t ulEntries = 0, ulConnections = 0;
    LoginCacheCounts(&ulEntries, &ulConnections);
    char acOut[200];
    const int n = std::snprintf(acOut, sizeof acOut, "date=%s deleted=%u epoch=%u decimals=%u exact=%u tablepw=%s handles=%u dictconns=%u logins=%u",
                                acFormat, unsigned(usDeleted), unsigned(usEpoch), unsigned(usDecimals),
                                unsigned(usExact), strTablePassword.c_str(), unsigned(VukLiveHandleCount()),
                                unsigned(DdOpenUserConnections()), unsigned(ulConnections));
    const unsigned m = std::min<unsigned>(unsigned(n), *puOutLength);
    std::memcpy(pszOut, acOut, m);
    *puOutLength = m;
    return 0;
}

namespace {

std::string Hex(const std::uint8_t *p, std::size_t n)
{
    static const char k[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += {k[p[i] >> 4], k[p[i] & 15]};
    return s;
}

} // namespace

// Argument: "SUB OBJECTID NAMEMODE PROPERTY SIZE NAME TEXT" ("-" for an
// empty name or text). Answer: "code=C size=N value=V data=HEX".
int DdQuery89TestEntry(const char *pszArgument, char *pszOut, unsigned int *puOutLength)
{
    std::istringstream in(pszArgument ? pszArgument : "");
    unsigned uSub = 0, uObject = 0, uMode = 0, uId = 0, uSize = 0;
    std::string strName, strText;
    in >> uSub >> uObject >> uMode >> uId >> uSize >> strName >> strText;
    if (strName == "-") strName.clear();
    if (strText == "-") strText.clear();
    std::string strOut;
    auto *c = VukNewObject<CCONNECTION>("", "", 2, 0, nullptr, nullptr, 0);
    if (!c) {
        strOut = "code=5001";
    } else {
        std::vector<std::uint8_t> v(uSize, 0);
        std::uint8_t *pucBlock = nullptr;
        std::uint16_t usSize = std::uint16_t(uSize);
        std::uint32_t ulValue = 0;
        void *pvOut = uSub == 13 ? static_cast<void *>(&pucBlock) : static_cast<void *>(v.data());
        const std::uint32_t e = vqQueryDictionaryProperties(c, std::uint8_t(uSub), uObject, strName.c_str(), uMode,
                                                            strText.c_str(), std::uint16_t(uId), pvOut, &usSize, &ulValue);
        const std::size_t nShown = uSub == 13 ? (pucBlock ? usSize : 0) : std::min<std::size_t>(usSize, v.size());
        strOut = "code=" + std::to_string(e & 0xFFFF) + " size=" + std::to_string(usSize) +
                 " value=" + std::to_string(ulValue) + " data=" + Hex(uSub == 13 ? pucBlock : v.data(), nShown);
        if (pucBlock) MemFree(pucBlock);
        VukDeleteObject(c);
    }
    const unsigned m = std::min<unsigned>(unsigned(strOut.size()), *puOutLength);
    std::memcpy(pszOut, strOut.data(), m);
    *puOutLength = m;
    return 0;
}

#endif
