// The server's settings from the files an administrator edits: the
// Configuration key's values file (any bytes, as the registry store reads
// it), command-line switches, and the server alias file. The input is the
// values file, then after a NUL byte the switches (one a line), then after
// a second NUL byte the alias file. The settings are loaded and checked as
// at a start; the aliases are loaded and every one looked up again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/scratch_file.h"
#include "platform/file.h"
#include "runtime/config.h"
#include "runtime/service.h"

namespace {

std::string gstrValues;   // the Configuration key's values file
std::string gstrLogs;     // the log folder that holds the alias file
CONFIG_PARAMS gstSaved;

void Store(const std::string &strPath, const std::uint8_t *p, std::size_t n)
{
    std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(p), std::streamsize(n));
    if (!out) std::abort();
}

bool SetUp()
{
    // The error records are skipped (see ScratchFile), also while the log
    // folder named by an input is in force.
    plat::File *f = nullptr;
    std::string path;
    std::uint8_t b = 0;
    jexfuzz::ScratchFile(&b, 0, &f, &path);
    const std::string root = jexfuzz::ScratchFolder("config");
    ::setenv("JEX_REGISTRY", (root + "/registry").c_str(), 1);
    std::string key = root + "/registry/HKLM/";
    for (const char *p = CFG_CONFIGURATION_KEY; *p; ++p) key += *p == '\\' ? '/' : *p;
    std::string made;
    for (std::size_t at = 0; at != std::string::npos;) {
        at = key.find('/', at + 1);
        made = key.substr(0, at);
        plat::CreateDirectory(made);
    }
    gstrValues = key + "/values.reg";
    gstrLogs = root + "/logs";
    plat::CreateDirectory(gstrLogs);
    plat::CreateDirectory(gstrLogs + "/jex_err.dbf");
    gucConsoleMode = 1;   // nobody answers: a question counts as no
    gstSaved = gstConfigParams;
    std::snprintf(gstConfigParams.acLogFolder, sizeof gstConfigParams.acLogFolder, "%s", gstrLogs.c_str());
    SvcWatchAliasFile();
    gstConfigParams = gstSaved;
    return true;
}

// The next part of the input, up to a NUL byte or the end.
std::size_t Part(const std::uint8_t *data, std::size_t size, std::size_t at)
{
    const void *z = at < size ? std::memchr(data + at, 0, size - at) : nullptr;
    return z ? std::size_t(static_cast<const std::uint8_t *>(z) - data) : size;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = SetUp();
    (void)ready;
    if (size > 200000) return 0;
    const std::size_t ulValuesEnd = Part(data, size, 0);
    Store(gstrValues, data, ulValuesEnd);
    const std::size_t ulSwitchesAt = std::min(size, ulValuesEnd + 1);
    const std::size_t ulSwitchesEnd = Part(data, size, ulSwitchesAt);
    std::vector<std::string> vArgs{"jex"};
    for (std::size_t at = ulSwitchesAt; at < ulSwitchesEnd;) {
        const void *nl = std::memchr(data + at, '\n', ulSwitchesEnd - at);
        const std::size_t end = nl ? std::size_t(static_cast<const std::uint8_t *>(nl) - data) : ulSwitchesEnd;
        vArgs.emplace_back(reinterpret_cast<const char *>(data + at), end - at);
        at = end + 1;
    }
    std::vector<char *> vArgv;
    for (std::string &s : vArgs) vArgv.push_back(s.data());
    vArgv.push_back(nullptr);
    gucSuppressMessageBoxes = 0;
    std::uint32_t ulRegistry = 0, ulKeyword = 0;
    CfgLoad(int(vArgs.size()), vArgv.data(), &ulRegistry, &ulKeyword);
    gstConfigParams = gstSaved;

    const std::size_t ulAliasAt = std::min(size, ulSwitchesEnd + 1);
    Store(gstrLogs + "/JexServer.ini", data + ulAliasAt, size - ulAliasAt);
    SvcLoadServerAliases();
    char acPath[300];
    for (std::uint32_t i = 0; i < SvcServerAliasCount(); ++i) {
        SERVER_ALIAS a;
        if (!SvcGetServerAlias(i, &a) || !a.ucUsed) continue;
        if (std::memchr(a.acAlias, 0, sizeof a.acAlias) == nullptr || std::memchr(a.acPath, 0, sizeof a.acPath) == nullptr)
            std::abort();   // every alias and path ends within its field
        if (!SvcLookupServerAlias(a.acAlias, acPath, sizeof acPath)) std::abort();
    }
    return 0;
}
