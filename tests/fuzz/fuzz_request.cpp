// Request header and data decoders: a run of requests on one connection of
// an in-memory server, each dispatched through the request table as a
// worker dispatches it, against tables copied into a scratch folder that
// is the process's working directory. The connection is closed at the end
// of each run, which also closes what the run opened. The connection is a
// dictionary login (the anonymous user of a dictionary that holds the CDX
// fixture as table "T"), so requests that open tables by name reach the
// dictionary code.
//
// Input: requests {u8 code, u8 header length (mod 19), header bytes, u16
// data length, data}. Requests that may name a file are run only when
// neither header nor data hold a path separator, a drive colon or "..", so
// every name stays inside the scratch folder; of the management request
// only the sub-commands that report run (the others act on the whole
// server, and this connection may not use them anyway).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/vuk_connection.h"
#include "client/vuk_object.h"
#include "client/vuk_table.h"
#include "dictionary/cdiction.h"
#include "dictionary/dd_login.h"
#include "fuzz/memory_server.h"
#include "fuzz/scratch_file.h"
#include "platform/byteorder.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/sync.h"
#include "runtime/alloc.h"
#include "runtime/comm_udp.h"
#include "runtime/config.h"
#include "runtime/dispatch.h"
#include "runtime/mgmt.h"
#include "runtime/request_queue.h"
#include "runtime/server_tables.h"
#include "runtime/service.h"

namespace {

constexpr std::uint32_t kConnections = 2;
constexpr std::uint32_t kBufferSize = 65536;
const bool gbTrace = std::getenv("JEX_FUZZ_TRACE") != nullptr;

INTERNAL_ERROR FakePost(std::uint8_t *, std::uint32_t, std::uint32_t ulConnection)
{
    ReqQueueGuard g;
    gpstUserTable[ulConnection].ucInRequest = USER_IDLE;
    return 0;
}
void FakeRelease(std::uint32_t) {}

// Codes that name no file: their data is fuzzed without the path filter.
bool NamesNoFile(std::uint8_t code)
{
    static const std::uint8_t kCodes[] = {3,  9,  12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27,
                                          28, 29, 31, 32, 34, 35, 37, 38, 40, 41, 42, 47, 62, 67, 68, 69, 70, 71,
                                          76, 78, 81, 82, 83, 84, 86, 88, 90, 91, 92, 94, 95, 102, 103};
    for (std::uint8_t c : kCodes)
        if (c == code) return true;
    return false;
}

bool HoldsPath(const std::uint8_t *p, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] == '/' || p[i] == '\\' || p[i] == ':') return true;
        if (p[i] == '.' && i + 1 < n && p[i + 1] == '.') return true;
    }
    return false;
}

jexfuzz::FixtureFiles gFixtures;

// A dictionary (anonymous logins allowed) with the CDX table as "T": the
// connection logs in to it for each input, so that the requests that open
// tables by name (97, 87 kind 0) reach the dictionary code. Made once, in
// process, and kept with the fixtures.
std::string gstrDictionary;

[[noreturn]] void Fail(const char *pszWhat, std::uint32_t e)
{
    std::fprintf(stderr, "fuzz_request: %s failed with %u\n", pszWhat, unsigned(e & 0xFFFF));
    std::abort();
}

void MakeDictionary(const std::string &folder)
{
    gstrDictionary = folder + "/fz.jxy";
    // In-process engine work runs for the connection the thread serves.
    gpstThreadTable[2].ulConnection = 1;
    auto *c = VukNewObject<CCONNECTION>("", "", 2, 0, nullptr, nullptr, 0);
    if (!c || c->Result()) Fail("engine connection", c ? c->Result() : 5001);
    auto *d = VukNewObject<CDICTIONARY>(c, nullptr, gstrDictionary.c_str(), 0u);
    if (std::uint32_t e = d ? d->Create(false, "", nullptr, nullptr) : 5001) Fail("dictionary creation", e);
    VukDeleteObject(d);
    d = VukNewObject<CDICTIONARY>(c, nullptr, gstrDictionary.c_str(), 0u);
    if (std::uint32_t e = d ? d->Open() : 5001) Fail("dictionary open", e);
    auto *t = VukNewObject<CTABLE>(c, (folder + "/tcdx.dbf").c_str(), nullptr, std::uint16_t(2), std::uint8_t(1), 0, 1,
                                   VUK_OPEN_EXCLUSIVE);
    if (std::uint32_t e = t ? t->ulResult : 5001) Fail("table object", e);
    if (std::uint32_t e = t->OpenOnServer()) Fail("table open", e);
    if (std::uint32_t e = d->AddTable(t, "T", nullptr, 0)) Fail("adding the table", e);
    t->CloseTable();
    VukDeleteObject(t);
    VukDeleteObject(d);
    VukDeleteObject(c);
    for (const char *name : {"fz.jxy", "fz.xv", "fz.xk"}) gFixtures.AddCurrent(name);
    gFixtures.Restore();
}

bool SetUp()
{
    const std::string folder = jexfuzz::ScratchFolder("request");   // requests write the tables
    for (const char *name : {"pyclp.dbf", "pyclp.dbt", "pyfox.dbf", "pyfox.fpt", "pyfox.cdx", "tcdx.dbf", "tcdx.cdx",
                             "tcdx.fpt", "tntx.dbf", "tntx.dbt", "tntx_name.ntx", "tntx_dt.ntx"})
        gFixtures.AddFixture(name);
    if (::chdir(folder.c_str()) != 0) std::abort();
    gFixtures.Restore();
    jexfuzz::InMemoryServer(kConnections, kBufferSize, true);
    gpfnPostReply = FakePost;
    gpfnReleaseUser = FakeRelease;
    // The dictionary's tables must lie inside a data root, as a server's
    // configured data folder is one.
    plat::PathAddDataRoot(folder);
    MakeDictionary(folder);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = SetUp();
    (void)ready;
    constexpr std::uint32_t c = 1;
    USER_ENTRY &u = gpstUserTable[c];
    // The anonymous user's dictionary login, on the thread that serves it.
    gpstThreadTable[2].ulConnection = c;
    std::snprintf(u.szConnectPath, sizeof u.szConnectPath, "%s", gstrDictionary.c_str());
    u.szDictUser[0] = '\0';
    u.ulDictConnection = DD_CONNECTION_PENDING;
    if (const INTERNAL_ERROR e = DdConnectUser(c)) Fail("dictionary login", e);
    std::size_t at = 0;
    for (int n = 0; n < 16 && at + 2 <= size; ++n) {
        const std::uint8_t code = data[at];
        const std::uint32_t hl = data[at + 1] % (REQUEST_HEADER_SIZE + 1);
        at += 2;
        if (at + hl + 2 > size) break;
        const std::uint8_t *h = data + at;
        at += hl;
        std::size_t dl = plat::GetU16(data + at);
        at += 2;
        dl = std::min(dl, size - at);
        const std::uint8_t *d = data + at;
        at += dl;
        if (code == 66 && (hl <= MGMT_RQ_SUBCODE || h[MGMT_RQ_SUBCODE] == MGMT_RESET_COMM_STATS ||
                           h[MGMT_RQ_SUBCODE] == MGMT_DUMP_TABLES || h[MGMT_RQ_SUBCODE] == MGMT_KILL_USER))
            continue;
        if (!NamesNoFile(code) && (HoldsPath(h, hl) || HoldsPath(d, dl))) continue;
        if (u.ulDataBufferSize < dl) continue;
        std::memset(u.stRequestHeader.aucBytes, 0, REQUEST_HEADER_SIZE);
        u.stRequestHeader.aucBytes[0] = code;
        if (hl > 1) std::memcpy(u.stRequestHeader.aucBytes + 1, h + 1, hl - 1);
        u.ulRequestHeaderLength = hl ? hl : 1;
        if (dl) std::memcpy(u.pucDataBuffer, d, dl);
        u.ulDataLength = std::uint32_t(dl);
        u.usPendingError = 0;
        u.usAbortFlag = 0;
        u.ucInRequest = USER_IN_REQUEST;
        if (code == 0 || code >= REQ_CODE_COUNT) {
            RddInvalidRequest(c, &u.stRequestHeader);   // as the worker answers codes past the table
        } else {
            const REQUEST_DISPATCH_ENTRY &cell = gastRequestTable[code];
            (u.ucRestricted ? cell.pfnRestricted : cell.pfnNormal)(c, &u.stRequestHeader);
        }
        u.ucInRequest = USER_IDLE;
        if (gbTrace)   // JEX_FUZZ_TRACE=1: each request's status, for writing seeds
            std::fprintf(stderr, "request %u: status %u/%u\n", code, plat::GetU32(u.stRequestHeader.aucBytes) >> 16,
                         plat::GetU32(u.stRequestHeader.aucBytes) & 0xFFFF);
        jexfuzz::FreeGrownBuffer(u);
        if (code == 30) break;   // the connection is gone
    }
    ReqCloseConnection(c);
    MainResetRequestState(c);
    jexfuzz::FreeGrownBuffer(u);
    gFixtures.Restore();
    return 0;
}
