// CONTAINS inside optimized filters (request 65) end to end over UDP, on the
// peer NTX fixture (NOTE memo "memo text for record i") with a content
// order the server builds on NOTE (maximum word length 16): each filter
// answers its level (full when the order decides, partial with phrases,
// words as long as the keys or conditions the order cannot answer, none
// without an order on the column) and visits exactly the records the same
// filter selects unoptimized (set command 6), which equal a brute-force
// match of the texts. CONTAINS(*, ...) without any content order fails.
// A kept filter answered from a content order is not maintained: record
// writes leave it as it was built, a new filter sees them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/fts_support.h"
#include "e2e/memo_support.h"

using namespace jextest;

namespace {

constexpr std::uint8_t kFull = 3, kPartial = 1, kNone = 5;

// A record as an outside reader sees it: NAME folded to lower case, NOTE's words.
struct Row {
    std::string name;
    std::vector<std::string> words;
};

struct FilterCase {
    const char *filter;
    std::uint8_t level;
    std::function<bool(const Row &, std::uint32_t)> pred;
};

bool Has(const std::vector<std::string> &words, const std::function<bool(const std::string &)> &f)
{
    return std::any_of(words.begin(), words.end(), f);
}

const std::vector<FilterCase> &Cases()
{
    static const std::vector<FilterCase> k = {
        {"CONTAINS(NOTE, '77 or 777')", kFull,
         [](const Row &x, std::uint32_t) { return Has(x.words, [](const std::string &w) { return w == "77" || w == "777"; }); }},
        {"CONTAINS(NOTE, 'record 12*')", kFull,
         [](const Row &x, std::uint32_t) { return Has(x.words, [](const std::string &w) { return w.rfind("12", 0) == 0; }); }},
        {"CONTAINS(NOTE, '*99 and not 1*')", kFull,
         [](const Row &x, std::uint32_t) {
             return Has(x.words, [](const std::string &w) { return w.size() >= 2 && w.compare(w.size() - 2, 2, "99") == 0; }) &&
                    !Has(x.words, [](const std::string &w) { return w[0] == '1'; });
         }},
        {"CONTAINS(*, 'memo 5*')", kFull,
         [](const Row &x, std::uint32_t) { return Has(x.words, [](const std::string &w) { return w[0] == '5'; }); }},
        {"CONTAINS(NOTE, '3*') = .F.", kFull,
         [](const Row &x, std::uint32_t) { return !Has(x.words, [](const std::string &w) { return w[0] == '3'; }); }},
        {".NOT. CONTAINS(NOTE, '2*')", kFull,
         [](const Row &x, std::uint32_t) { return !Has(x.words, [](const std::string &w) { return w[0] == '2'; }); }},
        // A phrase: the order gives candidates, the residual decides.
        {"CONTAINS(NOTE, '\"for record 42\"')", kPartial, [](const Row &x, std::uint32_t) { return x.words.back() == "42"; }},
        {"CONTAINS(NOTE, 'memo near(4) 4*')", kPartial, [](const Row &x, std::uint32_t) { return x.words.back()[0] == '4'; }},
        // A word as long as the keys may stand for longer words.
        {"CONTAINS(NOTE, 'recordrecordreco')", kPartial, [](const Row &, std::uint32_t) { return false; }},
        {"CONTAINS(NOTE, '8*') .AND. RECNO() > 500", kPartial,
         [](const Row &x, std::uint32_t r) { return r > 500 && Has(x.words, [](const std::string &w) { return w[0] == '8'; }); }},
        // No content order on NAME: nothing to optimize.
        {"CONTAINS(NAME, 'n00042 or n00777')", kNone,
         [](const Row &x, std::uint32_t) { return x.name == "n00042" || x.name == "n00777"; }},
    };
    return k;
}

class FtsFilterE2e : public FtsE2eBase, public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(FtsFilterE2e, ContainsLevelsAndRecordsEqualTheUnoptimizedFilter)
{
    std::vector<Row> notes;
    const auto lower = [](std::string w) {
        for (char &ch : w) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        return w;
    };
    for (const auto &[name, note] : FtsReadTexts(path_)) {
        Row row{lower(name), {}};
        std::istringstream in(note);
        for (std::string w; in >> w;) row.words.push_back(lower(w));
        notes.push_back(row);
    }
    ASSERT_EQ(notes.size(), 1000u);
    WireClient c(srv_.UdpPort());
    const std::uint16_t h = Open(c);
    ASSERT_NE(h, 0);
    std::uint32_t st = 0;
    // Without a content order "*" has nothing to search.
    EXPECT_EQ(SetOptimized(c, h, "CONTAINS(*, 'memo')", 0).status, wire::Status(7000, 7102));
    std::int16_t slot = -1;
    ASSERT_EQ(CreateIndex(c, h, data_ + "/notes.cdx", 3, &slot), 0u);
    FtsBuildSpec s;
    s.noise = "";
    s.minWord = 1;
    ASSERT_EQ(BuildContent(c, h, slot, s), 0u);
    for (const FilterCase &f : Cases()) {
        SCOPED_TRACE(f.filter);
        std::vector<std::uint32_t> want;
        for (std::uint32_t r = 1; r <= notes.size(); ++r)
            if (f.pred(notes[r - 1], r)) want.push_back(r);
        ASSERT_EQ(SetFilter(c, h, f.filter), 0u);
        const std::vector<std::uint32_t> plain = Walk(c, h, &st);
        EXPECT_EQ(st, 0u);
        EXPECT_EQ(plain, want);
        ASSERT_EQ(Set(c, h, 8, ""), 0u);
        const WyxAnswer a = SetOptimized(c, h, f.filter, GetParam());
        ASSERT_EQ(a.status, 0u);
        EXPECT_EQ(a.level, f.level);
        EXPECT_EQ(Walk(c, h, &st), plain);
        EXPECT_EQ(st, 0u);
        ASSERT_EQ(Set(c, h, 14, ""), 0u);
    }
}

// The tntx fixture's NOTE reference (at 40, 10 digits): its block.
constexpr std::uint16_t kNoteOffset = 40;
std::uint32_t FixtureNoteBlock(const Bytes &image)
{
    std::uint32_t v = 0;
    for (std::size_t i = kNoteOffset; i < kNoteOffset + 10u && i < image.size(); ++i)
        if (image[i] >= '0' && image[i] <= '9') v = v * 10 + (image[i] - '0');
    return v;
}

using FtsFilterWrites = FtsE2eBase;

TEST_F(FtsFilterWrites, AKeptFilterWithContainsIsNotMaintained)
{
    WireClient c(srv_.UdpPort());
    const std::uint16_t h = Open(c);
    ASSERT_NE(h, 0);
    std::int16_t slot = -1;
    ASSERT_EQ(CreateIndex(c, h, data_ + "/notes.cdx", 3, &slot), 0u);
    FtsBuildSpec s;
    ASSERT_EQ(BuildContent(c, h, slot, s), 0u);
    MemoClient m(c, h);
    // A new memo text, then the record written back (request 92), as a
    // client changes a record: the order follows both (set command 47).
    const auto rewrite = [&](std::uint32_t rec, const std::string &text) {
        const Bytes img = m.GoTo(rec);
        Bytes v(text.begin(), text.end());
        v.push_back(0x1A);
        Reply w = m.Write(FixtureNoteBlock(img), rec, kNoteOffset, v);
        ASSERT_EQ(w.status, 0u);
        ASSERT_EQ(UpdateRecord(c, h, rec, m.GoTo(rec)), 0u);
    };
    ASSERT_NO_FATAL_FAILURE(rewrite(7, "zebra stripes"));
    const WyxAnswer a = SetOptimized(c, h, "CONTAINS(NOTE, 'zebra')", 1);
    ASSERT_EQ(a.status, 0u);
    EXPECT_EQ(a.level, kFull);
    std::uint32_t st = 0;
    EXPECT_EQ(Walk(c, h, &st), std::vector<std::uint32_t>{7});
    // Record 7 leaves the text, record 5 enters it: the kept filter is not
    // re-evaluated after the writes.
    ASSERT_NO_FATAL_FAILURE(rewrite(7, "plain stripes"));
    ASSERT_NO_FATAL_FAILURE(rewrite(5, "a zebra"));
    EXPECT_EQ(Set(c, h, 47, ""), 0u);
    EXPECT_EQ(Walk(c, h, &st), std::vector<std::uint32_t>{7});
    EXPECT_EQ(st, 0u);
    // The same filter built again sees the records as they are.
    ASSERT_EQ(Set(c, h, 14, ""), 0u);
    ASSERT_EQ(SetOptimized(c, h, "CONTAINS(NOTE, 'zebra')", 1).status, 0u);
    EXPECT_EQ(Walk(c, h, &st), std::vector<std::uint32_t>{5});
}

INSTANTIATE_TEST_SUITE_P(Resolve, FtsFilterE2e, ::testing::Values(std::uint8_t(0), std::uint8_t(1)),
                         [](const ::testing::TestParamInfo<std::uint8_t> &i) { return i.param ? "Now" : "Lazily"; });

} // namespace
