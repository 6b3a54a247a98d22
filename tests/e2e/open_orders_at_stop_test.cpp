// Orders left open when the server stops: a table with an NTX order and one
// with a CDX, each asked for a key the server builds from a record by the
// order's expression (request 88, so the expression is compiled and kept
// with the order), are left open; the server then stops cleanly: exit code
// 0, the stop message, and no leak report of the sanitizer build.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/cdx_support.h"
#include "e2e/e2e_fixture.h"
#include "e2e/navigation_support.h"

using namespace jextest;

namespace {

struct OpenOrder {
    const char *name;
    std::vector<const char *> files;   // the first is the table, the last the index
    std::int16_t tag;                  // -1 for a single-order file
};

class OpenOrdersAtStop : public ServerProcessTest<> {};

TEST_F(OpenOrdersAtStop, ServerStopsCleanlyWithOrdersStillOpen)
{
    ASSERT_NO_FATAL_FAILURE(StartWithData());
    const OpenOrder orders[] = {
        {"ntx", {"tntx.dbf", "tntx.dbt", "tntx_name.ntx"}, -1},
        {"cdx name", {"tcdx.dbf", "tcdx.fpt", "tcdx.cdx"}, 0},
        {"cdx with a condition", {"tcdx.dbf", "tcdx.fpt", "tcdx.cdx"}, 2},
    };
    WireClient c(srv_.UdpPort());
    ASSERT_NO_FATAL_FAILURE(ConnectOk(c));
    for (const OpenOrder &o : orders) {
        SCOPED_TRACE(o.name);
        for (const char *f : o.files)
            if (!std::filesystem::exists(data_ + "/" + f))
                std::filesystem::copy_file(std::string(JEX_FIXTURES_DIR) + "/" + f, data_ + "/" + f);
        std::uint16_t h = 0;
        std::int16_t slot = -1;
        Reply r;
        if (o.tag >= 0) {
            // The structural CDX, opened with its table.
            const cdxe2e::Opened t = cdxe2e::OpenWithIndex(c, data_ + "/" + o.files.front(), true);
            ASSERT_EQ(t.status, 0u);
            ASSERT_GE(t.slot, 0);
            h = t.handle;
            slot = t.slot;
        } else {
            ASSERT_TRUE(OpenShared(c, data_ + "/" + o.files.front(), 2, 1, &r, &h)) << r.status;
            Bytes hd = RequestHeader(8, h);
            PutLe16(hd, 3, 1);
            hd[7] = 1;
            const std::string index = data_ + "/" + o.files.back();
            Bytes d(index.begin(), index.end());
            d.push_back(0);
            ASSERT_TRUE(c.Request(hd, d, &r));
            ASSERT_EQ(r.status, 0u);
            ASSERT_GE(r.header.size(), 6u);
            slot = std::int16_t(GetLe16(r.header, 4));
        }
        // Three records on in the order, then the key of the last one reached.
        const std::uint32_t first = NavEnd(c, h, true, slot, o.tag);
        ASSERT_NE(first, 0u);
        Bytes hd = RequestHeader(88, h);
        PutLe16(hd, 3, std::uint16_t(slot));
        PutLe16(hd, 5, std::uint16_t(o.tag));
        hd[7] = ' ';
        PutLe32(hd, 8, 3);
        PutLe32(hd, 12, first);
        ASSERT_TRUE(c.Request(hd, {}, &r));
        ASSERT_EQ(r.status, 0u);
        ASSERT_GT(r.data.size(), 12u) << "three numbers and a key";
    }
    ASSERT_TRUE(srv_.Stop()) << srv_.Stdout() << srv_.Stderr();
    EXPECT_EQ(srv_.Stderr().find("LeakSanitizer"), std::string::npos) << srv_.Stderr();
}

} // namespace
