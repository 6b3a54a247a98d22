// Test builds only: a script driver that runs dictionary operations inside
// the server on the worker serving a test client's request, reached through
// the test seam (set command 250) by the entry name "dd_script".
#pragma once
#ifdef JEX_FILE_FAULTS

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

using DD_TEST_ENTRY = int (*)(const char *pszArgument, char *pszOut, unsigned int *puOutLength);

// Runs each ';'-separated line of a script and answers the non-empty
// results one a line, cut to the out room.
template <typename RUN>
int DdAnswerScript(const char *pszArgument, char *pszOut, unsigned int *puOutLength, RUN &&run)
{
    std::string strOut;
    const std::string strScript(pszArgument ? pszArgument : "");
    std::size_t at = 0;
    while (at <= strScript.size()) {
        std::size_t end = strScript.find(';', at);
        if (end == std::string::npos) end = strScript.size();
        const std::string line = run(strScript.substr(at, end - at));
        if (!line.empty()) strOut += line + "\n";
        at = end + 1;
    }
    const std::size_t n = std::min<std::size_t>(strOut.size(), *puOutLength);
    std::memcpy(pszOut, strOut.data(), n);
    *puOutLength = unsigned(n);
    return 0;
}

// The server connection of the client the seam serves.
std::uint32_t DdServedConnection();

// DdAnswerScript for operations of the served connection.
template <typename RUN>
int DdAnswerServed(const char *pszArgument, char *pszOut, unsigned int *puOutLength, RUN &&run)
{
    const std::uint32_t ulConnection = DdServedConnection();
    return DdAnswerScript(pszArgument, pszOut, puOutLength,
                          [&](const std::string &line) { return run(ulConnection, line); });
}

// The built-in entry of that name, or NULL.
DD_TEST_ENTRY DdFindTestEntry(const char *pszName);
// "dd_trigger" (dd_trigger_driver.cpp): a dictionary connection for the
// served client, trigger marks on open tables, procedure calls.
DD_TEST_ENTRY DdFindTriggerTestEntry(const char *pszName);
// "dd_rirun" (dd_ri_run_driver.cpp): open tables marked for their rule
// graphs, the graphs a connection holds.
DD_TEST_ENTRY DdFindRiRunTestEntry(const char *pszName);

#endif
