// A descending NTX order with a FOR condition holds runs of equal keys, and
// a built order keeps each run by ascending record number although the keys
// run downward. A skip from a record the condition leaves out (its key sent
// by the client) enters the order where that record would stand: inside a
// run by its record number, so a skip forward reaches the next held record
// of the run (or the next smaller key), a skip back the one before (or the
// next greater key); past either end EOF or BOF. Requests 23, 67 and 88
// are checked, forward and back, against a model: the table read back by
// python3-dbfread, the condition evaluated and the reading order formed in
// Python.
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

// Runs of equal names with records left out (CODE "X") before, between and
// after the held ones; names held by no record, inside the keys and past
// both ends.
std::vector<std::pair<std::string, char>> Rows()
{
    static const char *const kNames[] = {"ANNA", "BOB", "CARL", "DORA"};
    std::vector<std::pair<std::string, char>> rows;
    for (int i = 0; i < 36; ++i) rows.emplace_back(kNames[(i * 3) % 4], i % 3 == 1 || i % 7 == 0 ? 'X' : 'A');
    for (const char *n : {"AARON", "BERT", "CAT", "CAT", "EVE", "ZED"}) rows.emplace_back(n, 'X');
    rows.emplace_back("BOB", 'X');
    rows.emplace_back("DORA", 'X');
    return rows;
}

std::string Padded(const std::string &s) { return (s + std::string(10, ' ')).substr(0, 10); }

const char *kModel = R"(
import dbfread
rows = list(dbfread.DBF('names.dbf', raw=False))
# Reading order of the descending order: greater keys first, equal keys by
# ascending record number.
def place(k, rec):
    return (tuple(-ord(c) for c in k), rec)
held = sorted((place(r['NAME'].ljust(10), i + 1), i + 1) for i, r in enumerate(rows) if r['CODE'] != 'X')
for i, r in enumerate(rows):
    if r['CODE'] != 'X':
        continue
    me = place(r['NAME'].ljust(10), i + 1)
    after = [rec for p, rec in held if p > me]
    before = [rec for p, rec in reversed(held) if p < me]
    for n in (1, 2, 3, -1, -2, -3):
        walk = after[n - 1:] if n > 0 else before[-n - 1:]
        print(i + 1, n, ':', ' '.join(str(x) for x in walk))
)";

using Case = SkipModelCase;

class SkipUnheldDescendingNtx : public ServerProcessTest<> {};

TEST_F(SkipUnheldDescendingNtx, StepsInsideRunsOfEqualKeysByRecordNumberBothWays)
{
    ASSERT_NO_FATAL_FAILURE(StartWithData());
    const std::vector<std::pair<std::string, char>> rows = Rows();
    std::vector<std::string> bodies;
    for (const auto &[name, code] : rows) bodies.push_back(Padded(name) + code);
    ASSERT_TRUE(WriteDbfTable(data_ + "/names.dbf", {{"NAME", 'C', 10, 0}, {"CODE", 'C', 1, 0}}, bodies));

    const std::vector<Case> cases = ParseSkipModelCases(RunPythonInSession(data_, kModel));
    std::size_t unheld = 0;
    for (const auto &row : rows) unheld += row.second == 'X' ? 1 : 0;
    ASSERT_EQ(cases.size(), 6 * unheld) << "model rows";

    WireClient c(srv_.UdpPort());
    ASSERT_NO_FATAL_FAILURE(ConnectOk(c));
    const cdxe2e::Opened t = cdxe2e::OpenWithIndex(c, data_ + "/names.dbf", true);
    ASSERT_EQ(t.status, 0u);
    OrderSpec o;
    o.kind = 1;
    o.name = "NAME";
    o.keyLength = 10;
    o.key = "NAME";
    o.forCondition = "CODE <> \"X\"";
    o.descending = true;
    std::int16_t slot = -1;
    ASSERT_EQ(CreateAndBuildOrder(c, t.handle, data_ + "/names.ntx", o, &slot), 0u);

    for (const Case &m : cases) {
        SCOPED_TRACE("from record " + std::to_string(m.record) + " (" + rows[m.record - 1].first + ") by " +
                     std::to_string(m.n));
        const std::string keyText = Padded(rows[m.record - 1].first);
        const Bytes key(keyText.begin(), keyText.end());
        // Request 23: one skip of n.
        Bytes h = cdxe2e::OrderRequest(23, t.handle, slot, -1);
        h[7] = ' ';
        PutLe32(h, 8, std::uint32_t(m.n));
        PutLe32(h, 12, m.record);
        Reply r;
        ASSERT_TRUE(c.Request(h, key, &r));
        EXPECT_EQ(r.status, 0u);
        ASSERT_GE(r.header.size(), 12u);
        const std::uint16_t bof = GetLe16(r.header, 4), eof = GetLe16(r.header, 6);
        if (m.walk.empty()) {
            EXPECT_EQ(GetLe32(r.header, 8), 0u);
            EXPECT_EQ(m.n > 0 ? eof : bof, 1u);
        } else {
            EXPECT_EQ(GetLe32(r.header, 8), m.walk[0]);
            EXPECT_EQ(bof + eof, 0u);
        }
        // Request 67: a run of three from the same place.
        const std::vector<std::uint32_t> want(m.walk.begin(), m.walk.begin() + std::min<std::size_t>(3, m.walk.size()));
        EXPECT_EQ(cdxe2e::SkipMany(c, t.handle, slot, -1, m.record, m.n, 3, kRecordLength, key), want);
        // Request 88: the record numbers of three steps of one.
        if (m.n == 1 || m.n == -1) {
            Bytes q = cdxe2e::OrderRequest(88, t.handle, slot, -1);
            q[7] = ' ';
            PutLe32(q, 8, std::uint32_t(3 * m.n));
            PutLe32(q, 12, m.record);
            ASSERT_TRUE(c.Request(q, key, &r));
            ASSERT_EQ(r.status, 0u);
            ASSERT_GE(r.header.size(), 12u);
            std::vector<std::uint32_t> got;
            for (std::uint32_t i = 0; i < GetLe32(r.header, 8) && (i + 1) * 4 <= r.data.size(); ++i)
                got.push_back(GetLe32(r.data, i * 4));
            EXPECT_EQ(got, want);
        }
    }
}

} // namespace
} // namespace jextest
