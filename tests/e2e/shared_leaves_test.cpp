// A compact order (CDX tag, compact IDX) on NAME of a table in locking mode 1,
// where the server shares the leaves it decoded between its readers: one
// client seeks (exact and soft) and skips several keys forward and backward
// while a second client inserts and deletes keys, in a random mix, and every
// answer is the one a sorted model of the keys gives, never one from a leaf
// decoded before the other client's last change. Both clients are served by
// whichever workers take their requests, so both the per-thread decoded leaf
// and the shared ones are read. At the end the Perl XBase reader walks the
// file and finds the model's keys in order.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "e2e/cdx_support.h"
#include "e2e/name_orders.h"

using namespace jextest;
using namespace cdxe2e;

namespace {

constexpr std::uint32_t kRecords = 3000;   // about a hundred leaves
constexpr int kSteps = 1500;

struct LeafCase {
    std::uint8_t kind;   // 3 CDX, 4 compact IDX
    const char *label;
};
void PrintTo(const LeafCase &c, std::ostream *os) { *os << c.label; }

struct Client {
    std::unique_ptr<WireClient> w;
    std::uint16_t h = 0;
    std::int16_t slot = -1;
};

std::string Padded(const std::string &s) { return (s + std::string(10, ' ')).substr(0, 10); }

class SharedLeaves : public ServerProcessTest<::testing::TestWithParam<LeafCase>> {
protected:
    std::int16_t Tag() const { return GetParam().kind == 3 ? 0 : -1; }
    std::string IndexFile() const { return data_ + (GetParam().kind == 3 ? "/leaves.cdx" : "/leaves.idx"); }

    void Open(Client &c, const std::string &table)
    {
        c.w = std::make_unique<WireClient>(srv_.UdpPort());
        ConnectOk(*c.w);
        Reply r;
        ASSERT_TRUE(OpenShared(*c.w, table, 1, 1, &r, &c.h)) << r.status;
        Bytes hd = RequestHeader(8, c.h);
        PutLe16(hd, 3, 1);
        hd[7] = GetParam().kind;
        const std::string path = IndexFile();
        Bytes d(path.begin(), path.end());
        d.push_back(0);
        ASSERT_EQ(Status(*c.w, hd, d, &r), 0u);
        c.slot = std::int16_t(GetLe16(r.header, 4));
    }
};

TEST_P(SharedLeaves, SeeksAndSkipsFollowTheModelWhileAnotherClientInsertsAndDeletes)
{
    ASSERT_NO_FATAL_FAILURE(StartWithData());
    const std::string table = data_ + "/leaves.dbf";
    ASSERT_TRUE(WriteNameTable(table, kRecords));
    {
        WireClient b(srv_.UdpPort());
        ConnectOk(b);
        Reply r;
        std::uint16_t h = 0;
        ASSERT_TRUE(OpenShared(b, table, 1, 1, &r, &h)) << r.status;
        ASSERT_EQ(BuildNameOrder(b, h, GetParam().kind, IndexFile()), "");
        ASSERT_EQ(Status(b, RequestHeader(3, h), {}), 0u);
    }
    Client reader, writer;
    ASSERT_NO_FATAL_FAILURE(Open(reader, table));
    ASSERT_NO_FATAL_FAILURE(Open(writer, table));

    // The keys in order and the record of each; names are never given twice.
    std::map<std::string, std::uint32_t> model;
    for (std::uint32_t i = 1; i <= kRecords; ++i) model[Padded("R" + std::to_string(i))] = i;
    std::vector<std::string> gone;
    std::mt19937 g(5301);
    int added = 0;
    auto randomLive = [&]() {
        auto it = model.begin();
        std::advance(it, g() % model.size());
        return it;
    };
    // A new key sorts anywhere among the others: "R<digits>" with a letter.
    auto newKey = [&]() {
        const int n = added++;
        return Padded("R" + std::to_string(g() % 4000) + char('a' + n % 26) + std::to_string(n / 26));
    };
    for (int step = 0; step < kSteps; ++step) {
        const std::string at = "step " + std::to_string(step);
        Client &c = g() % 4 == 0 ? writer : reader;   // the writer reads too
        switch (g() % 6) {
        case 0: {   // insert: a new record with its key
            std::string key = newKey();
            while (model.count(key)) key = newKey();
            const std::uint32_t rec = Append(*writer.w, writer.h);
            ASSERT_NE(rec, 0u) << at;
            Bytes d;
            AddImage(d, rec, Text(" " + key, kNameTableRecord));
            AddKey(d, 2, rec, writer.slot, Tag(), ' ', Bytes(key.begin(), key.end()));
            ASSERT_EQ(Update(*writer.w, writer.h, d, 2), 0u) << at << " insert " << key;
            model[key] = rec;
            break;
        }
        case 1: {   // delete a key (the record stays, outside the order)
            if (model.size() < 2) break;
            const auto it = randomLive();
            Bytes d;
            AddKey(d, 3, it->second, writer.slot, Tag(), ' ', Bytes(it->first.begin(), it->first.end()));
            ASSERT_EQ(Update(*writer.w, writer.h, d, 1), 0u) << at << " delete " << it->first;
            gone.push_back(it->first);
            model.erase(it);
            break;
        }
        case 2: {   // exact seek of a live key, or of one deleted
            const bool bLive = gone.empty() || g() % 3 != 0;
            const std::string key = bLive ? randomLive()->first : gone[g() % gone.size()];
            const SeekResult r = Seek(*c.w, c.h, c.slot, Tag(), Bytes(key.begin(), key.end()));
            ASSERT_EQ(r.status, 0u) << at << " seek " << key;
            if (bLive) {
                ASSERT_EQ(r.found, 1) << at << " seek " << key;
                ASSERT_EQ(r.record, model[key]) << at << " seek " << key;
            } else {
                ASSERT_NE(r.found, 1) << at << " deleted key found: " << key << " on " << r.record;
            }
            break;
        }
        case 3: {   // soft seek of a key that may lie between two
            const std::string probe = Padded("R" + std::to_string(g() % 4000));
            const auto next = model.lower_bound(probe);
            const SeekResult r = Seek(*c.w, c.h, c.slot, Tag(), Bytes(probe.begin(), probe.end()), true);
            ASSERT_EQ(r.status, 0u) << at << " soft seek " << probe;
            ASSERT_EQ(r.found == 1, next != model.end() && next->first == probe) << at << " soft seek " << probe;
            if (next != model.end()) {
                ASSERT_EQ(r.record, next->second) << at << " soft seek " << probe;
            }
            break;
        }
        default: {   // up to 5 records read forward or backward from a live key
            const auto from = randomLive();
            const bool bForward = g() % 2 == 0;
            std::vector<std::uint32_t> want;
            if (bForward) {
                for (auto it = std::next(from); it != model.end() && want.size() < 5; ++it) want.push_back(it->second);
            } else {
                for (auto it = from; it != model.begin() && want.size() < 5;) want.push_back((--it)->second);
            }
            const std::vector<std::uint32_t> got =
                SkipMany(*c.w, c.h, c.slot, Tag(), from->second, bForward ? 1 : -1, 5, kNameTableRecord,
                         Bytes(from->first.begin(), from->first.end()));
            ASSERT_EQ(got, want) << at << (bForward ? " forward" : " backward") << " from " << from->first;
        }
        }
    }
    for (Client *c : {&reader, &writer}) {
        Status(*c->w, RequestHeader(3, c->h), {});
        c->w->Disconnect();
    }
    // An outside reader walks the file: the model's keys in order.
    // The reader picks its format by extension: its CDX code reads a compact IDX.
    const bool bCdx = GetParam().kind == 3;
    const std::string asRead = bCdx ? IndexFile() : data_ + "/leaves_idx.cdx";
    if (!bCdx) std::filesystem::create_symlink(IndexFile(), asRead);
    const std::vector<std::string> lines = PerlWalk(asRead, bCdx ? "NAME" : "", "C", !bCdx);
    std::vector<std::string> want;
    for (const auto &[key, rec] : model) want.push_back(key + " " + std::to_string(rec));
    EXPECT_EQ(PerlPairs(lines), PerlPairs(want));
}

INSTANTIATE_TEST_SUITE_P(Kinds, SharedLeaves, ::testing::Values(LeafCase{3, "Cdx"}, LeafCase{4, "CompactIdx"}),
                         [](const auto &i) { return std::string(i.param.label); });

} // namespace
