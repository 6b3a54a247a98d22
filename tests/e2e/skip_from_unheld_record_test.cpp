// A skip from a record that an order with a FOR condition does not hold
// (its key was never added) enters the order where the record's key would
// stand: a skip forward reaches the next key the order holds, a skip back
// the one before, equal keys standing in record order; past either end it
// gives EOF or BOF. Requests 23 (one record) and 67 (a run) are checked,
// each with the key the client sends for its current record, against a
// model: the table read back by python3-dbfread and the FOR condition
// evaluated in Python.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/cdx_support.h"
#include "e2e/e2e_fixture.h"
#include "e2e/order_build_support.h"
#include "e2e/skip_model_cases.h"
#include "support/python_session.h"

namespace jextest {
namespace {

constexpr std::uint32_t kRecordLength = 12;   // status, NAME C(10), CODE C(1)

// NAME and CODE; CODE "X" leaves the record out of the orders.
const std::vector<std::pair<const char *, char>> kRows = {
    {"ANNA", 'A'}, {"BOB", 'X'},  {"CARL", 'A'}, {"ANNA", 'X'},  {"DORA", 'A'}, {"BOB", 'A'},  {"EVE", 'X'},
    {"ANNA", 'A'}, {"FRED", 'X'}, {"CARL", 'X'}, {"ZED", 'X'},   {"AARON", 'X'}, {"GUS", 'A'}, {"BOB", 'X'},
};

bool WriteItems(const std::string &path)
{
    std::vector<std::string> bodies;
    for (const auto &[name, code] : kRows) bodies.push_back((name + std::string(10, ' ')).substr(0, 10) + code);
    return WriteDbfTable(path, {{"NAME", 'C', 10, 0}, {"CODE", 'C', 1, 0}}, bodies);
}

// For every record the FOR condition leaves out and each count: the records
// a skip reaches one after the other ("r n: a b c", empty at an end).
const char *kModel = R"(
import dbfread
rows = list(dbfread.DBF('items.dbf', raw=False))
# Reading order: by key and record, backward for a descending order.
held = sorted(((r['NAME'].ljust(10), i + 1) for i, r in enumerate(rows) if r['CODE'] != 'X'), reverse=DESC)
def ahead(a, b):
    return a < b if DESC else a > b
for i, r in enumerate(rows):
    if r['CODE'] != 'X':
        continue
    place = (r['NAME'].ljust(10), i + 1)
    after = [rec for k, rec in held if ahead((k, rec), place)]
    before = [rec for k, rec in reversed(held) if ahead(place, (k, rec))]
    for n in (1, 2, -1, -2):
        walk = after[n - 1:] if n > 0 else before[-n - 1:]
        print(i + 1, n, ':', ' '.join(str(x) for x in walk))
)";

using Case = SkipModelCase;

std::vector<Case> ModelCases(const std::string &dir, bool descending)
{
    return ParseSkipModelCases(RunPythonInSession(dir, std::string("DESC = ") + (descending ? "True" : "False") + kModel));
}

Bytes KeyOf(std::uint32_t record)
{
    Bytes k(10, ' ');
    const char *name = kRows[record - 1].first;
    std::memcpy(k.data(), name, std::strlen(name));
    return k;
}

struct SkipOne {
    std::uint32_t status = 0xFFFFFFFFu, record = 0;
    std::uint16_t bof = 0, eof = 0;
};

SkipOne SkipOneFrom(WireClient &c, std::uint16_t handle, std::int16_t slot, std::int16_t tag, std::uint32_t from,
                    std::int32_t n)
{
    Bytes h = cdxe2e::OrderRequest(23, handle, slot, tag);
    h[7] = ' ';
    PutLe32(h, 8, std::uint32_t(n));
    PutLe32(h, 12, from);
    Reply r;
    SkipOne s;
    if (!c.Request(h, KeyOf(from), &r)) return s;
    s.status = r.status;
    if (r.header.size() >= 12) {
        s.bof = GetLe16(r.header, 4);
        s.eof = GetLe16(r.header, 6);
        s.record = GetLe32(r.header, 8);
    }
    return s;
}

// Request 88: up to |n| record numbers stepping by the sign of n from the
// record, whose key goes along; {0xFFFFFFFE} when the request failed.
std::vector<std::uint32_t> RecordNumbersFrom(WireClient &c, std::uint16_t handle, std::int16_t slot, std::int16_t tag,
                                             std::uint32_t from, std::int32_t n)
{
    Bytes h = cdxe2e::OrderRequest(88, handle, slot, tag);
    h[7] = ' ';
    PutLe32(h, 8, std::uint32_t(n));
    PutLe32(h, 12, from);
    Reply r;
    if (!c.Request(h, KeyOf(from), &r) || r.status != 0 || r.header.size() < 12) return {0xFFFFFFFEu};
    std::vector<std::uint32_t> out;
    const std::uint32_t count = GetLe32(r.header, 8);
    for (std::uint32_t i = 0; i < count && (i + 1) * 4 <= r.data.size(); ++i) out.push_back(GetLe32(r.data, i * 4));
    return out;
}

struct Kind {
    const char *label;
    std::uint8_t kind;
    const char *file;
    std::int16_t tag;
    bool descending;
};

class SkipFromUnheldRecord : public ServerProcessTest<testing::TestWithParam<Kind>> {};

TEST_P(SkipFromUnheldRecord, ReachesTheNearestHeldKeysAsTheModelSays)
{
    const Kind &k = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartWithData());
    ASSERT_TRUE(WriteItems(data_ + "/items.dbf"));
    const std::vector<Case> cases = ModelCases(data_, k.descending);
    ASSERT_EQ(cases.size(), 4u * 8u) << "model rows";

    WireClient c(srv_.UdpPort());
    ASSERT_NO_FATAL_FAILURE(ConnectOk(c));
    const cdxe2e::Opened t = cdxe2e::OpenWithIndex(c, data_ + "/items.dbf", true);
    ASSERT_EQ(t.status, 0u);
    OrderSpec o;
    o.kind = k.kind;
    o.tag = k.tag;
    o.name = "NAME";
    o.keyLength = 10;
    o.key = "NAME";
    o.forCondition = "CODE <> \"X\"";
    o.descending = k.descending;
    std::int16_t slot = -1;
    ASSERT_EQ(CreateAndBuildOrder(c, t.handle, data_ + "/" + k.file, o, &slot), 0u);

    for (const Case &m : cases) {
        SCOPED_TRACE("from record " + std::to_string(m.record) + " by " + std::to_string(m.n));
        const SkipOne s = SkipOneFrom(c, t.handle, slot, k.tag, m.record, m.n);
        EXPECT_EQ(s.status, 0u);
        if (m.walk.empty()) {
            EXPECT_EQ(s.record, 0u);
            EXPECT_EQ(m.n > 0 ? s.eof : s.bof, 1u);
        } else {
            EXPECT_EQ(s.record, m.walk[0]);
            EXPECT_EQ(s.eof + s.bof, 0u);
        }
        // A run of three from the same place: the target and the keys after it.
        const std::vector<std::uint32_t> run =
            cdxe2e::SkipMany(c, t.handle, slot, k.tag, m.record, m.n, 3, kRecordLength, KeyOf(m.record));
        const std::vector<std::uint32_t> want(m.walk.begin(), m.walk.begin() + std::min<std::size_t>(3, m.walk.size()));
        EXPECT_EQ(run, want);
        // Request 88 lists the record numbers of three steps one by one.
        if (m.n == 1 || m.n == -1) {
            EXPECT_EQ(RecordNumbersFrom(c, t.handle, slot, k.tag, m.record, 3 * m.n), want);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, SkipFromUnheldRecord,
                         testing::Values(Kind{"Ntx", 1, "items.ntx", -1, false}, Kind{"CdxTag", 3, "items.cdx", 0, false},
                                         Kind{"CdxTagDescending", 3, "items.cdx", 0, true}),
                         [](const testing::TestParamInfo<Kind> &i) { return std::string(i.param.label); });

} // namespace
} // namespace jextest
