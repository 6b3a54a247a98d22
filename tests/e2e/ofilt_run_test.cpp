// Natural-order walks under optimized filters with several records per
// request 67, against a model: a generated DBF (CODE C4 at random, AMT N3,
// some records marked deleted) with a CDX tag on CODE, a filter set by
// request 65 whose bitmap is then customised at random (records added and
// removed by sub-commands 4 and 5), and walks from either end with 1, 7 and
// 100 records per request, deleted records shown and hidden. Each walk must
// visit exactly the records the model selects, each image equal to the
// file's bytes as an outside reader sees them. A second client rewrites
// records ahead of a walk between its requests (dynamic cursors on): the
// walk follows the new images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "e2e/fixture_rows.h"
#include "e2e/navigation_support.h"
#include "e2e/wyx_support.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

constexpr std::uint32_t kRecordLength = 8;   // mark, CODE C4, AMT N3
constexpr std::uint32_t kHeader = 32 + 2 * 32 + 1;

struct ModelRow {
    std::string code;
    int amt = 0;
    bool deleted = false;
};

Bytes Image(const ModelRow &m)
{
    char b[16];
    std::snprintf(b, sizeof b, "%c%-4.4s%3d", m.deleted ? '*' : ' ', m.code.c_str(), m.amt);
    return Bytes(b, b + kRecordLength);
}

class OfiltRunE2e : public ServerProcessTest<> {
protected:
    void SetUp() override
    {
        srv_.SetDword("USE_DYNAMIC_CURSORS", 1);
        ASSERT_NO_FATAL_FAILURE(StartWithData());
        path_ = data_ + "/run.dbf";
        std::mt19937 g(20261219);
        rows_.resize(3000);
        for (ModelRow &m : rows_) {
            char b[8];
            std::snprintf(b, sizeof b, "K%03u", unsigned(g() % 1000));
            m.code = b;
            m.amt = int(g() % 100);
            m.deleted = g() % 9 == 0;
        }
        Bytes t = DbfImage(3, {{"CODE", 'C', 4, 0}, {"AMT", 'N', 3, 0}});
        ASSERT_EQ(t.size(), std::size_t(kHeader));
        PutLe32(t, 4, std::uint32_t(rows_.size()));
        for (const ModelRow &m : rows_) {
            const Bytes img = Image(m);
            t.insert(t.end(), img.begin(), img.end());
        }
        t.push_back(0x1A);
        tabletest::WriteBytes(path_, t);
    }

    // A connection with the table open and the CODE tag built in a new CDX.
    std::uint16_t Open(WireClient &c, bool hideDeleted, bool withTag)
    {
        if (!ConnectForFixture(c, data_, hideDeleted, 0)) return 0;
        Reply r;
        std::uint16_t h = 0;
        if (!OpenTable(c, path_, true, 3, 1, &r, &h)) return 0;
        if (withTag) {
            Bytes rq = RequestHeader(7, h);
            rq[3] = 3;
            EXPECT_TRUE(c.Request(rq, Text(data_ + "/run" + std::to_string(++indexes_) + ".cdx"), &r));
            if (r.status != 0 || r.header.size() < 6) return 0;
            const std::int16_t slot = std::int16_t(GetLe16(r.header, 4));
            EXPECT_EQ(BuildOrder(c, h, 3, slot, 0, false, "CODE", "CODE", 4), 0u);
        }
        return h;
    }

    std::vector<std::uint32_t> Expected(const std::set<std::uint32_t> &bits, bool hideDeleted, bool forward,
                                        int amtAbove) const
    {
        std::vector<std::uint32_t> v;
        for (std::uint32_t r : bits) {
            const ModelRow &m = rows_[r - 1];
            if ((hideDeleted && m.deleted) || m.amt <= amtAbove) continue;
            v.push_back(r);
        }
        if (!forward) std::reverse(v.begin(), v.end());
        return v;
    }

    // Every image a walk gave is the file's record as stored.
    void CheckImages(const std::vector<std::pair<std::uint32_t, Bytes>> &seen)
    {
        const Bytes f = tabletest::ReadBytes(path_);
        for (const auto &[rec, img] : seen) {
            const std::size_t at = kHeader + std::size_t(rec - 1) * kRecordLength;
            ASSERT_LE(at + kRecordLength, f.size());
            EXPECT_TRUE(std::equal(img.begin(), img.end(), f.begin() + long(at))) << "record " << rec;
        }
    }

    void Rewrite(WireClient &c, std::uint16_t h, std::uint32_t rec, const std::string &code)
    {
        rows_[rec - 1].code = code;
        Reply r;
        Bytes gh = RequestHeader(19, h);
        PutLe32(gh, 3, rec);
        ASSERT_TRUE(c.Request(gh, {}, &r));
        ASSERT_EQ(r.status, 0u);
        Bytes wh = RequestHeader(20, h);
        PutLe32(wh, 3, rec);
        ASSERT_TRUE(c.Request(wh, Image(rows_[rec - 1]), &r));
        ASSERT_EQ(r.status, 0u);
    }

    std::string path_;
    std::vector<ModelRow> rows_;
    int indexes_ = 0;
};

struct FilterCase {
    const char *text;
    const char *prefix;   // the records whose CODE begins with it match
    int amtAbove;         // and whose AMT is greater (-1: any)
    std::uint8_t level;
};

// 1 %, 10 % and 50 % of the records from the bitmap alone, and a residual
// the walk tests on each candidate.
const FilterCase kCases[] = {
    {"CODE = 'K00'", "K00", -1, kWyxFull},
    {"CODE = 'K1'", "K1", -1, kWyxFull},
    {"CODE >= 'K5'", "K5-9", -1, kWyxFull},
    {"CODE = 'K2' .AND. AMT > 60", "K2", 60, kWyxPartial},
};

bool Matches(const FilterCase &fc, const ModelRow &m)
{
    if (std::strcmp(fc.prefix, "K5-9") == 0) return m.code >= "K5";
    return m.code.compare(0, std::strlen(fc.prefix), fc.prefix) == 0;
}

TEST_F(OfiltRunE2e, WalksWithEveryReadAheadVisitTheModelsRecords)
{
    std::mt19937 g(53);
    for (const bool hide : {false, true}) {
        WireClient c(srv_.UdpPort());
        const std::uint16_t h = Open(c, hide, true);
        ASSERT_NE(h, 0);
        for (const FilterCase &fc : kCases) {
            SCOPED_TRACE(std::string(fc.text) + (hide ? ", deleted hidden" : ", deleted shown"));
            const WyxReply w = Wyx(c, h, 3, Text(fc.text));
            ASSERT_EQ(w.status, 0u);
            ASSERT_EQ(w.level, fc.level);
            std::set<std::uint32_t> bits;
            for (std::uint32_t r = 1; r <= rows_.size(); ++r)
                if (Matches(fc, rows_[r - 1])) bits.insert(r);
            // Bitmap-only filters get random records added and removed.
            if (fc.amtAbove < 0) {
                std::vector<std::uint32_t> add, drop;
                for (int i = 0; i < 40; ++i) add.push_back(1 + g() % std::uint32_t(rows_.size()));
                std::sort(add.begin(), add.end());
                add.erase(std::unique(add.begin(), add.end()), add.end());
                for (std::uint32_t r : bits)
                    if (g() % 4 == 0) drop.push_back(r);
                ASSERT_EQ(Wyx(c, h, 4, Records(add), WyxArgs{std::uint32_t(add.size())}).status, 0u);
                ASSERT_EQ(Wyx(c, h, 5, Records(drop), WyxArgs{std::uint32_t(drop.size())}).status, 0u);
                bits.insert(add.begin(), add.end());
                for (std::uint32_t r : drop) bits.erase(r);
            }
            for (const bool forward : {true, false})
                for (const std::uint16_t wanted : {1, 7, 100}) {
                    SCOPED_TRACE((forward ? "forward, " : "backward, ") + std::to_string(wanted));
                    std::vector<std::pair<std::uint32_t, Bytes>> seen;
                    const auto got = NavWalk(c, h, forward, kRecordLength, wanted, -1, -1,
                                             [&](std::uint32_t rec, const std::uint8_t *p) {
                                                 seen.emplace_back(rec, Bytes(p, p + kRecordLength));
                                             });
                    EXPECT_EQ(got, Expected(bits, hide, forward, fc.amtAbove));
                    CheckImages(seen);
                }
        }
    }
}

TEST_F(OfiltRunE2e, AWalkFollowsRecordsAnotherClientRewritesBetweenRequests)
{
    WireClient c(srv_.UdpPort()), other(srv_.UdpPort());
    const std::uint16_t h = Open(c, true, true);
    ASSERT_NE(h, 0);
    const std::uint16_t ho = Open(other, true, false);
    ASSERT_NE(ho, 0);
    const FilterCase &fc = kCases[1];
    for (const bool forward : {true, false})
        for (const std::uint16_t wanted : {1, 7, 100}) {
            SCOPED_TRACE((forward ? "forward, " : "backward, ") + std::to_string(wanted));
            ASSERT_EQ(Wyx(c, h, 3, Text(fc.text)).status, 0u);
            std::set<std::uint32_t> bits;
            for (std::uint32_t r = 1; r <= rows_.size(); ++r)
                if (Matches(fc, rows_[r - 1])) bits.insert(r);
            const auto before = Expected(bits, true, forward, -1);
            ASSERT_GT(before.size(), 200u);
            std::vector<std::uint32_t> got;
            std::uint32_t cur = NavEnd(c, h, forward);
            ASSERT_EQ(cur, before.front());
            got.push_back(cur);
            bool end = false;
            std::vector<std::pair<std::uint32_t, Bytes>> seen;
            auto step = [&] {
                const auto v = NavSkip(c, h, cur, forward ? 1 : -1, wanted, kRecordLength, &end, -1, -1,
                                       [&](std::uint32_t rec, const std::uint8_t *p) {
                                           seen.emplace_back(rec, Bytes(p, p + kRecordLength));
                                       });
                got.insert(got.end(), v.begin(), v.end());
                if (!v.empty()) cur = v.back();
                return !v.empty() && !end;
            };
            ASSERT_TRUE(step());
            // Ahead of the walk: one matching record leaves the filter, one
            // visible record that did not match joins it with its new image.
            const std::size_t at = got.size();
            const std::uint32_t leaving = before[at + 5];
            std::uint32_t joining = 0;
            for (std::uint32_t r = before[at + 10]; r >= 1 && r <= rows_.size() && !joining; r += forward ? 1 : -1)
                if (!bits.count(r) && !rows_[r - 1].deleted) joining = r;
            ASSERT_NE(joining, 0u);
            const std::string was = rows_[leaving - 1].code, wasJoining = rows_[joining - 1].code;
            ASSERT_NO_FATAL_FAILURE(Rewrite(other, ho, leaving, "K999"));
            ASSERT_NO_FATAL_FAILURE(Rewrite(other, ho, joining, "K1ZZ"));
            bits.erase(leaving);
            bits.insert(joining);
            for (int guard = 0; guard < 4000 && step(); ++guard) {
            }
            EXPECT_EQ(got, Expected(bits, true, forward, -1));
            EXPECT_NE(std::find(got.begin(), got.end(), joining), got.end());
            CheckImages(seen);
            // Back as they were for the next walk.
            ASSERT_NO_FATAL_FAILURE(Rewrite(other, ho, leaving, was));
            ASSERT_NO_FATAL_FAILURE(Rewrite(other, ho, joining, wasJoining));
        }
}

} // namespace
