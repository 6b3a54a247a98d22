// Request header and data decoders: a run of requests on one connection of
// an in-memory server, each dispatched through the request table as a
// worker dispatches it, against tables copied into a scratch folder that
// is the process's working directory (RunRequests in memory_server.h).
// The connection is a dictionary login (the anonymous user of a dictionary
// that holds the CDX fixture as table "T"), so requests that open tables by
// name reach the dictionary code.
//
// Input: the requests RunRequests reads.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/memory_server.h"
#include "fuzz/scratch_file.h"

namespace {

jexfuzz::FixtureFiles gFixtures;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const std::string dictionary = jexfuzz::RequestServer(
        "request",
        {"pyclp.dbf", "pyclp.dbt", "pyfox.dbf", "pyfox.fpt", "pyfox.cdx", "tcdx.dbf", "tcdx.cdx", "tcdx.fpt", "tntx.dbf",
         "tntx.dbt", "tntx_name.ntx", "tntx_dt.ntx"},
        &gFixtures);
    jexfuzz::RunRequests(dictionary, data, size, true);
    gFixtures.Restore();
    return 0;
}
