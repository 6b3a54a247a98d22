// A transaction that replaces a key in a CDX tag on a number or a date
// expression, ended by kill -9 before its commit: the restart's recovery
// undoes it without a work area to tell it the tag's key pad, so it must pad
// the keys as the live write did (binary keys leave their trailing zero
// bytes out of the leaves). Afterwards the Perl XBase reader walks the tag
// exactly as it walks the same tag built on the table before the
// transaction: the key the transaction inserted is gone, the old key stays.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>
#include <string>
#include <vector>

#include "e2e/cdx_support.h"
#include "e2e/order_build_support.h"
#include "e2e/txn_support.h"

using namespace jextest;
using namespace jextest::txn;

namespace {

constexpr std::uint32_t kRows = 5;
constexpr std::uint32_t kLength = 1 + 5 + 8;   // status, QTY N(5,0), D D(8)

std::string Qty(std::uint32_t v)
{
    std::string s = std::to_string(v);
    return std::string(5 - s.size(), ' ') + s;
}
std::string Day(std::uint32_t r) { return "2024010" + std::to_string(r); }

Bytes Row(const std::string &qty, const std::string &day)
{
    Bytes b(kLength, ' ');
    std::memcpy(&b[1], qty.data(), 5);
    std::memcpy(&b[6], day.data(), 8);
    return b;
}

// The table's bytes as written before the transaction.
Bytes TableBytes(const std::string &path)
{
    std::vector<std::string> bodies;
    for (std::uint32_t r = 1; r <= kRows; ++r) bodies.push_back(Qty(3 * r) + Day(r));
    EXPECT_TRUE(WriteDbfTable(path, {{"QTY", 'N', 5, 0}, {"D", 'D', 8, 0}}, bodies));
    return tabletest::ReadBytes(path);
}

// Julian day number of a Gregorian date.
double Julian(int y, int m, int d)
{
    const int a = (14 - m) / 12, yy = y + 4800 - a, mm = m + 12 * a - 3;
    return double(d + (153 * mm + 2) / 5 + 365 * yy + yy / 4 - yy / 100 + yy / 400 - 32045);
}

struct TagCase {
    const char *label;
    const char *expression;
    Bytes oldKey, newKey;   // of record 2 before and after
    std::string newQty, newDay;
};

std::vector<TagCase> Cases()
{
    return {
        {"Number", "QTY*2", cdxe2e::NumberKey(12), cdxe2e::NumberKey(400), Qty(200), Day(2)},
        {"Date", "D+1", cdxe2e::NumberKey(Julian(2024, 1, 3)), cdxe2e::NumberKey(Julian(2025, 6, 16)), Qty(6),
         "20250615"},
    };
}

// A CDX file with the tag K on the expression, closed again.
std::uint32_t BuildTag(WireClient &c, std::uint16_t h, const std::string &file, const char *expression)
{
    OrderSpec o;
    o.kind = 3;
    o.tag = 0;
    o.name = "K";
    o.keyLength = 8;
    o.key = expression;
    o.close = true;
    return CreateAndBuildOrder(c, h, file, o);
}

// Request 8: the slot of the opened file, -1 on failure.
std::int16_t OpenCdx(WireClient &c, std::uint16_t h, const std::string &file)
{
    Bytes hd = RequestHeader(8, h);
    PutLe16(hd, 3, 1);   // shared
    hd[7] = 3;           // CDX
    Bytes d(file.begin(), file.end());
    d.push_back(0);
    Reply r;
    if (!c.Request(hd, d, &r) || r.status != 0 || r.header.size() < 6) return -1;
    return std::int16_t(GetLe16(r.header, 4));
}

class TxnRecoverNumberTag : public ::testing::TestWithParam<TagCase> {};

TEST_P(TxnRecoverNumberTag, UndoneKeysMatchTheTagBeforeTheTransaction)
{
    const TagCase &k = GetParam();
    CrashFolder x;
    const std::string table = x.data + "/t.dbf", cdx = x.data + "/t.cdx", ref = x.data + "/ref.cdx";
    const Bytes before = TableBytes(table);
    {
        ServerProcess s;
        ConfigureCrashServer(s, x.logs);
        ASSERT_TRUE(s.Start()) << s.Stderr();
        WireClient c(s.UdpPort());
        ASSERT_TRUE(ConnectTo(c, x.data));
        Reply r;
        std::uint16_t h = 0;
        ASSERT_TRUE(OpenShared(c, table, 2, 1, &r, &h)) << r.status;
        ASSERT_EQ(BuildTag(c, h, ref, k.expression), 0u);
        ASSERT_EQ(BuildTag(c, h, cdx, k.expression), 0u);
        const std::int16_t slot = OpenCdx(c, h, cdx);
        ASSERT_GE(slot, 0);
        ASSERT_EQ(Txn(c, 1), 0u);
        // Update 92: record 2's new image and its key replaced in tag 0 with
        // the binary keys' pad, as a client sends them.
        Bytes e;
        AddImage(e, 2, Row(k.newQty, k.newDay));
        e.push_back(4);
        for (int i = 0; i < 4; ++i) e.push_back(std::uint8_t(2 >> (8 * i)));
        e.push_back(std::uint8_t(slot));
        e.push_back(0);
        e.push_back(0);   // tag 0
        e.push_back(0);
        e.push_back(0);   // pad of number keys
        e.push_back(0);   // RI option
        e.insert(e.end(), k.oldKey.begin(), k.oldKey.end());
        e.insert(e.end(), k.newKey.begin(), k.newKey.end());
        ASSERT_EQ(SendUpdate(c, h, e, 2), 0u);
        ASSERT_FALSE(LogsIn(x.logs).empty()) << "the open transaction has its log";
        ASSERT_TRUE(s.Signal(SIGKILL));
        ASSERT_EQ(s.Wait(10000), 128 + SIGKILL);
    }
    ASSERT_NO_FATAL_FAILURE(RecoverCleanly(x.logs));
    EXPECT_TRUE(LogsIn(x.logs).empty());
    const std::vector<std::string> want = cdxe2e::PerlWalk(ref, "K", "N");
    ASSERT_EQ(want.size(), kRows) << cdxe2e::PerlPairs(want);
    EXPECT_EQ(cdxe2e::PerlPairs(cdxe2e::PerlWalk(cdx, "K", "N")), cdxe2e::PerlPairs(want));
    const Bytes after = tabletest::ReadBytes(table);
    ASSERT_EQ(after.size(), before.size());
    const std::size_t at = 32 + 2 * 32 + 1 + kLength;   // record 2
    EXPECT_EQ(Bytes(after.begin() + at, after.begin() + at + kLength), Bytes(before.begin() + at, before.begin() + at + kLength));
}

INSTANTIATE_TEST_SUITE_P(Expressions, TxnRecoverNumberTag, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<TagCase> &i) { return std::string(i.param.label); });

} // namespace
