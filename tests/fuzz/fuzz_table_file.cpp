// A whole table file with its memo and index files, opened and read as a
// client reads it through the engine: every field of the records reached
// from the top and from the bottom in the natural order and in each order
// of the index (whose key expressions come from the file too), as text,
// number, date and memo, and each record's checksum. Where the header
// checks pass, the records, memo blocks and pages are still any bytes.
//
// Input: u8 kind (0 DBF with DBT and an NTX file, 1 DBF with FPT and a
// structural CDX, 2 JXB with JXV and a structural JXK), u24 length of the
// table file, u24 length of the memo file, the table file, the memo file,
// the index file (the rest). An empty part is no file.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/vuk_column.h"
#include "client/vuk_connection.h"
#include "client/vuk_object.h"
#include "client/vuk_table.h"
#include "fuzz/memory_server.h"
#include "fuzz/scratch_file.h"
#include "platform/file.h"
#include "platform/path.h"
#include "runtime/server_tables.h"

namespace {

constexpr std::int32_t kRecords = 40;   // read from each end of each order
constexpr std::size_t kOrders = 4;
constexpr std::size_t kMaxInput = 256 * 1024;

struct KIND {
    std::uint16_t usType;
    const char *pszTable;
    const char *pszMemo;
    const char *pszIndex;
};
constexpr KIND kKinds[] = {{VUK_TABLE_NTX, "f.dbf", "f.dbt", "f.ntx"},
                           {VUK_TABLE_CDX, "f.dbf", "f.fpt", "f.cdx"},
                           {VUK_TABLE_JXB, "f.jxb", "f.jxv", "f.jxk"}};

jexfuzz::FixtureFiles gEmpty;   // the folder holds nothing between inputs
CCONNECTION *gpConnection = nullptr;
const bool gbTrace = std::getenv("JEX_FUZZ_TRACE") != nullptr;

bool SetUp()
{
    const std::string folder = jexfuzz::ScratchFolder("table_file");
    if (::chdir(folder.c_str()) != 0) std::abort();
    jexfuzz::InMemoryServer(2, 65536, true);
    plat::PathAddDataRoot(folder);   // as a server's data folder is one
    // In-process engine work runs for the connection the thread serves.
    gpstThreadTable[2].ulConnection = 1;
    gpConnection = VukNewObject<CCONNECTION>("", "", 2, 0, nullptr, nullptr, 0);
    if (!gpConnection || gpConnection->Result()) std::abort();
    return true;
}

void Store(const char *pszName, const std::uint8_t *p, std::size_t n)
{
    plat::File f;
    if (!plat::CreateFile(pszName, plat::kGenericWrite, 0, plat::kCreateAlways, plat::kFileAttributeNormal, f) ||
        (n && !plat::WriteFileAtExact(f, p, std::uint32_t(n), 0)))
        std::abort();
}

void ReadRecord(CTABLE &t)
{
    static std::vector<char> text(70000);
    std::uint32_t crc = 0;
    t.GetRecordCRC(&crc, 0);
    bool b = false;
    t.IsRecordDeleted(&b);
    for (std::uint16_t f = 0; f <= t.GetFieldCount() + 1; ++f) {
        std::uint32_t n = std::uint32_t(text.size());
        t.GetField(f, text.data(), &n, 1);
        if (n > text.size()) std::abort();
        double d = 0;
        t.GetDouble(f, &d);
        std::int64_t ll = 0;
        t.GetLongLong(f, &ll);
        std::int32_t l = 0;
        t.GetJulian(f, &l);
        std::uint16_t us = 0;
        t.GetLogical(f, &us);
        std::uint32_t len = 0;
        t.GetMemoLength(f, &len);
        t.IsEmpty(f, &b);
    }
}

// Both ends of one order (null: the natural order).
void Walk(CTABLE &t, const VUK_ORDER *pOrder)
{
    if (t.GotoTop(pOrder) == 0)
        for (std::int32_t i = 0; i < kRecords && !t.bEof; ++i) {
            ReadRecord(t);
            if (t.Skip(1, pOrder) != 0) break;
        }
    if (t.GotoBottom(pOrder) == 0)
        for (std::int32_t i = 0; i < kRecords && !t.bBof; ++i) {
            ReadRecord(t);
            if (t.Skip(-1, pOrder) != 0) break;
        }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = SetUp();
    (void)ready;
    if (size < 7 || size > kMaxInput) return 0;
    const KIND &k = kKinds[data[0] % 3];
    std::size_t at = 7;
    const std::size_t ulTable = std::min<std::size_t>(size - at, data[1] | (data[2] << 8) | (data[3] << 16));
    const std::size_t ulMemo = std::min<std::size_t>(size - at - ulTable, data[4] | (data[5] << 8) | (data[6] << 16));
    Store(k.pszTable, data + at, ulTable);
    at += ulTable;
    if (ulMemo) Store(k.pszMemo, data + at, ulMemo);
    at += ulMemo;
    if (at < size) Store(k.pszIndex, data + at, size - at);
    auto *t = VukNewObject<CTABLE>(gpConnection, k.pszTable, nullptr, k.usType, std::uint8_t(1), 0, 1, VUK_OPEN_EXCLUSIVE);
    std::uint32_t e = !t ? 5001 : t->ulResult ? t->ulResult : t->OpenOnServer();
    std::uint32_t ulIndex = 0;
    if (e == 0 && k.usType == VUK_TABLE_NTX && at < size) ulIndex = t->OpenIndexFile(k.pszIndex, 1, 1);
    if (gbTrace)   // JEX_FUZZ_TRACE=1: the open's result, for writing seeds
        std::fprintf(stderr, "open %s: %u, %u records, index %u, %zu orders\n", k.pszTable, unsigned(e),
                     unsigned(e ? 0 : t->ulRecordCount), unsigned(ulIndex), e ? std::size_t(0) : t->orders.size());
    if (e == 0) {
        Walk(*t, nullptr);
        for (std::size_t i = 0; i < t->orders.size() && i < kOrders; ++i) Walk(*t, &t->orders[i]);
        t->CloseTable();
    }
    if (t) VukDeleteObject(t);
    gEmpty.Restore();
    return 0;
}
