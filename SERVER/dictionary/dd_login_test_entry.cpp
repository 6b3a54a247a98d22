// Test builds only: "dd_settings", an entry of the test seam that answers
// the engine settings the worker holds now (date format, show deleted,
// epoch, decimals) and the exact setting of the served user's dictionary
// connection, so that tests see whose settings a worker applied last; and
// the counts of the dictionary login cache.
#ifdef JEX_FILE_FAULTS
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "dictionary/dd_login.h"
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
    THREAD_ENTRY *pstThread = nullptr;
    if (ReqGetThreadContext(&pstThread) == 0)
        if (USER_ENTRY *u = UserEntry(pstThread->ulConnection))
            if (u->ulDictConnection != 0 && u->ulDictConnection != DD_CONNECTION_PENDING)
                JexGetExact22(u->ulDictConnection, &usExact);
    std::uint32_t ulEntries = 0, ulConnections = 0;
    LoginCacheCounts(&ulEntries, &ulConnections);
    char acOut[160];
    const int n = std::snprintf(acOut, sizeof acOut, "date=%s deleted=%u epoch=%u decimals=%u exact=%u logins=%u",
                                acFormat, unsigned(usDeleted), unsigned(usEpoch), unsigned(usDecimals),
                                unsigned(usExact), unsigned(ulConnections));
    const unsigned m = std::min<unsigned>(unsigned(n), *puOutLength);
    std::memcpy(pszOut, acOut, m);
    *puOutLength = m;
    return 0;
}

#endif
