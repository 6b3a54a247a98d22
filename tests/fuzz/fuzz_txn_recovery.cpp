// Recovery of a transaction log left by a crash: the input is the log
// file, found in the log folder as a start finds it and finished on
// connection 0 as the start's clean-up request finishes it. The entries
// name the tables and index files beside it (relative names: the scratch
// folder is the working folder), copies of the shared fixtures, which are
// put back after each input.
//
// Whatever the log holds, no record a table's header counts is cut off.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/memory_server.h"
#include "fuzz/scratch_file.h"
#include "platform/byteorder.h"
#include "platform/file.h"
#include "runtime/config.h"
#include "runtime/server_tables.h"
#include "table/transactions.h"
#include "table/txn_log.h"

namespace {

jexfuzz::FixtureFiles gFixtures;
const bool gbTrace = std::getenv("JEX_FUZZ_TRACE") != nullptr;
constexpr const char *kTables[] = {"pyclp.dbf", "pyfox.dbf"};

bool SetUp()
{
    const std::string folder = jexfuzz::ScratchFolder("recovery");   // recovery writes the tables
    for (const char *name : {"pyclp.dbf", "pyclp.dbt", "pyfox.dbf", "pyfox.fpt", "pyfox.cdx", "tntx_dt.ntx"})
        gFixtures.AddFixture(name);
    if (::chdir(folder.c_str()) != 0) std::abort();
    gFixtures.Restore();
    jexfuzz::InMemoryServer(2, 65536, true);
    std::snprintf(gstConfigParams.acTpsLogFolder, sizeof gstConfigParams.acTpsLogFolder, "%s/", folder.c_str());
    gucTpsFlush = 0;   // nothing here outlives the process
    gpstThreadTable[2].ulConnection = 0;
    return true;
}

// Records a table's header counts and the bytes they need.
std::uint64_t CountedEnd(const char *pszTable)
{
    plat::File f;
    std::uint8_t h[12];
    if (!plat::CreateFile(pszTable, plat::kGenericRead, plat::kFileShareRead | plat::kFileShareWrite, plat::kOpenExisting,
                          plat::kFileAttributeNormal, f) ||
        !plat::ReadFileAtExact(f, h, sizeof h, 0))
        return 0;
    return plat::GetU16(h + 8) + std::uint64_t(plat::GetU32(h + 4)) * plat::GetU16(h + 10);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = SetUp();
    (void)ready;
    if (size > 256 * 1024) return 0;
    std::uint64_t aullBefore[2];
    for (int i = 0; i < 2; ++i) aullBefore[i] = CountedEnd(kTables[i]);
    {
        plat::File log;
        if (!plat::CreateFile("_t-00001.TPS", plat::kGenericWrite, 0, plat::kCreateAlways, plat::kFileAttributeNormal, log) ||
            (size && !plat::WriteFileAtExact(log, data, std::uint32_t(size), 0)))
            std::abort();
    }
    gstConfigParams.ucKeepTpsLogs = size && (data[size - 1] & 1);
    std::uint32_t ulRecovered = 0;
    const INTERNAL_ERROR e = TpsRecoverLogs(0, &ulRecovered);
    if (gbTrace)   // JEX_FUZZ_TRACE=1: what recovery made of the log, for writing seeds
        std::fprintf(stderr, "recovery: %u/%u, %u recovered, log %s\n", unsigned(e >> 16), unsigned(e & 0xFFFF),
                     unsigned(ulRecovered), plat::GetFileAttributes("_t-00001.TPS") == plat::kInvalidFileAttributes ? "gone" : "kept");
    for (int i = 0; i < 2; ++i) {
        std::uint64_t ullSize = 0;
        plat::File f;
        if (plat::CreateFile(kTables[i], plat::kGenericRead, plat::kFileShareRead | plat::kFileShareWrite,
                             plat::kOpenExisting, plat::kFileAttributeNormal, f) &&
            plat::GetFileSize(f, &ullSize) && ullSize < aullBefore[i])
            std::abort();   // a counted record was cut off
    }
    gFixtures.Restore();
    return 0;
}
