// A word's records from a content order's tree a leaf at a time
// (FtsTreeSetRecords), and the records of the keys a test accepts
// (FtsTreeSetRecordsWhere), against the key-by-key walk through Scan and
// against a model of the keys: random trees of several key lengths and page sizes,
// binary and collated (keys of equal weight and other bytes inside a word's
// run), after inserts and deletes, exact words and prefixes, runs that start
// inside a leaf and cross many; whole conditions evaluate to the same
// records either way; a damaged leaf chain is an error, never a loop; the
// record list of a set is its bits.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "compact_check.h"
#include "index/compact_format.h"
#include "index/fts_maint.h"
#include "platform/byteorder.h"

namespace {

// The keys of a tree walked only through Scan: the straightforward evaluation.
class ByScan final : public FTS_KEY_SOURCE {
public:
    explicit ByScan(FTS_TREE_KEYS &k) : k_(k) {}
    std::uint32_t KeyLength() const override { return k_.KeyLength(); }
    std::uint8_t Pad() const override { return k_.Pad(); }
    int Compare(const std::uint8_t *a, const std::uint8_t *b, std::uint32_t n) const override { return k_.Compare(a, b, n); }
    INTERNAL_ERROR Scan(const std::uint8_t *f, std::uint32_t n, const VISIT &fn) override { return k_.Scan(f, n, fn); }

private:
    FTS_TREE_KEYS &k_;
};

struct Config {
    std::uint32_t ulKeyLength;
    std::uint32_t ulPageSize;
    bool bBinary;
    std::uint32_t ulRecords;
};

struct Tree {
    explicit Tree(const Config &c) : store(c.ulPageSize, false)
    {
        o.ulFlags = CIDX_OPT_COMPACT | CIDX_OPT_CONTENT;
        o.bOccurrences = true;
        o.ucBinary = c.bBinary ? 1 : 0;
        o.ucPad = ' ';
        cidxtest::MakeOrder(&store, &o, c.ulKeyLength);
    }
    CIDX_MEMORY_STORE store;
    CIDX_ORDER o;
};

std::vector<std::uint8_t> Key(std::uint32_t kl, const std::string &w)
{
    std::vector<std::uint8_t> k(kl);
    FtsWordKeyBytes(kl, ' ', false, w, k.data());
    return k;
}

std::string RandomWord(std::mt19937 &rng, std::uint32_t ulMax)
{
    // Few letters, both cases: words share prefixes and collate equal.
    std::string w;
    const std::uint32_t n = 1 + rng() % ulMax;
    for (std::uint32_t i = 0; i < n; ++i) w += "aabBc"[rng() % 5];
    return w;
}

class FtsPostings : public ::testing::TestWithParam<Config> {};

TEST_P(FtsPostings, LeafWalkAgreesWithScanAndModel)
{
    const Config c = GetParam();
    Tree t(c);
    FTS_TREE_KEYS keys(&t.o);
    ByScan plain(keys);
    std::mt19937 rng(c.ulKeyLength * 131 + c.ulPageSize + c.bBinary);
    const std::uint32_t kl = c.ulKeyLength;
    std::set<std::pair<std::vector<std::uint8_t>, std::uint32_t>> model;
    std::vector<std::string> vocab;
    for (int i = 0; i < 40; ++i) vocab.push_back(RandomWord(rng, kl + 2));
    // A word in most records: its run crosses many leaves.
    vocab.push_back("a");
    for (int round = 0; round < 3; ++round) {
        for (std::uint32_t i = 0; i < c.ulRecords * 3; ++i) {
            const std::uint32_t r = 1 + rng() % c.ulRecords;
            const std::string &w = rng() % 4 ? vocab[rng() % vocab.size()] : vocab.back();
            const std::vector<std::uint8_t> k = Key(kl, w);
            bool bAdded = false;
            if (!model.count({k, r})) {
                ASSERT_EQ(CidxInsertKey(&t.o, k.data(), r, std::uint16_t(1 + rng() % 3), &bAdded), 0u);
                model.insert({k, r});
            }
        }
        // Deletes thin some runs out, emptying and freeing pages.
        for (auto it = model.begin(); it != model.end();) {
            if (rng() % 3 == 0) {
                bool bDeleted = false;
                ASSERT_EQ(CidxDeleteKey(&t.o, it->first.data(), it->second, &bDeleted), 0u);
                ASSERT_TRUE(bDeleted);
                it = model.erase(it);
            } else {
                ++it;
            }
        }
        std::vector<cidxtest::Entry> entries;
        ASSERT_EQ(cidxtest::Checker(&t.o).Run(&entries), "");
        std::vector<std::string> probes = vocab;
        for (int i = 0; i < 20; ++i) probes.push_back(RandomWord(rng, kl));
        for (const std::string &w : probes) {
            if (w.size() > kl) continue;
            for (const bool bExact : {true, false}) {
                const std::vector<std::uint8_t> k = Key(kl, w);
                const std::uint32_t n = bExact ? kl : std::uint32_t(w.size());
                FTS_RECORD_SET fast(c.ulRecords), slow(c.ulRecords), want(c.ulRecords);
                ASSERT_EQ(keys.SetRecords(k.data(), n, &fast), 0u);
                ASSERT_EQ(plain.SetRecords(k.data(), n, &slow), 0u);
                for (const auto &[mk, r] : model)
                    if (std::memcmp(mk.data(), k.data(), n) == 0) want.Set(r);
                EXPECT_EQ(fast.Records(), want.Records()) << "word [" << w << "] exact " << bExact;
                EXPECT_EQ(slow.Records(), want.Records()) << "word [" << w << "] exact " << bExact;
            }
        }
        // Every key a test accepts (as suffix and infix words are looked for): asked once per key.
        for (const std::uint8_t b : {std::uint8_t('a'), std::uint8_t('B'), std::uint8_t('c')}) {
            const FTS_KEY_SOURCE::KEY_TEST test = [&](const std::uint8_t *k) { return std::memchr(k, b, kl) != nullptr; };
            FTS_RECORD_SET fast(c.ulRecords), slow(c.ulRecords), want(c.ulRecords);
            std::size_t asked = 0;
            ASSERT_EQ(keys.SetRecordsWhere([&](const std::uint8_t *k) { return ++asked, test(k); }, &fast), 0u);
            ASSERT_EQ(plain.SetRecordsWhere(test, &slow), 0u);
            std::set<std::vector<std::uint8_t>> distinct;
            for (const auto &[mk, r] : model) {
                distinct.insert(mk);
                if (test(mk.data())) want.Set(r);
            }
            EXPECT_EQ(fast.Records(), want.Records()) << "byte " << b;
            EXPECT_EQ(slow.Records(), want.Records()) << "byte " << b;
            // Once per run of a key, a run broken only by a leaf's end.
            EXPECT_GE(asked, distinct.size());
            EXPECT_LE(asked, distinct.size() + t.store.Size() / c.ulPageSize);
        }
    }
}

// Whole conditions (words, prefixes, suffixes, phrases, NEAR, NOT) select
// the same records from the tree whichever walk reads it.
TEST_P(FtsPostings, ConditionsEvaluateAlike)
{
    const Config c = GetParam();
    if (!c.bBinary || c.ulPageSize > 1024) GTEST_SKIP() << "the small binary trees are enough for whole conditions";
    Tree t(c);
    FTS_TREE_KEYS keys(&t.o);
    ByScan plain(keys);
    FTS_DESCRIPTOR_ARGS a;
    a.ulMin = 1;
    a.ulMax = c.ulKeyLength;
    a.pszDelimiters = " ";
    FTS_DESCRIPTOR d;
    ASSERT_EQ(FtsCreateDescriptor(a, &d, 0), 0u);
    std::mt19937 rng(c.ulKeyLength + c.ulPageSize);
    std::vector<std::string> vocab;
    for (int i = 0; i < 30; ++i) {
        std::string w = RandomWord(rng, c.ulKeyLength + 2);
        for (char &ch : w) ch = char(ch | 0x20);
        vocab.push_back(w);
    }
    for (std::uint32_t r = 1; r <= c.ulRecords; ++r) {
        std::string text;
        for (int i = 0, n = int(rng() % 12); i < n; ++i) text += vocab[rng() % vocab.size()] + " ";
        FTS_WORDLIST l;
        FtsSetText(text.data(), std::uint32_t(text.size()), &l);
        ASSERT_EQ(FtsSplitWords(true, true, true, d, &l), 0u);
        for (const FTS_WORD_RUN &w : FtsWordRuns(l, 0)) {
            bool bAdded = false;
            ASSERT_EQ(CidxInsertKey(&t.o, Key(c.ulKeyLength, std::string(w.sv)).data(), r, std::uint16_t(w.ulCount), &bAdded),
                      0u);
        }
    }
    const auto word = [&] { return vocab[rng() % vocab.size()]; };
    for (int i = 0; i < 200; ++i) {
        std::string cond;
        switch (i % 6) {
        case 0: cond = word(); break;
        case 1: cond = word() + "* or not " + word(); break;
        case 2: cond = "\"" + word() + " " + word() + "\""; break;
        case 3: cond = "*" + word() + " and (" + word() + " or " + word() + ")"; break;
        case 4: cond = word() + " near(2) " + word(); break;
        default: cond = "*" + word().substr(0, 1) + "* not " + word() + "*"; break;
        }
        FTS_QUERY q;
        ASSERT_EQ(FtsParseQuery(d, cond.c_str(), true, &q, 0), 0u) << cond;
        FTS_RECORD_SET fast, slow;
        ASSERT_EQ(FtsEvalQuery(keys, q, c.ulRecords, &fast), 0u) << cond;
        ASSERT_EQ(FtsEvalQuery(plain, q, c.ulRecords, &slow), 0u) << cond;
        EXPECT_EQ(fast.Records(), slow.Records()) << cond;
    }
}

INSTANTIATE_TEST_SUITE_P(Trees, FtsPostings,
                         ::testing::Values(Config{3, 512, true, 400}, Config{8, 512, false, 600},
                                           Config{20, 512, true, 900}, Config{20, 1024, false, 600},
                                           Config{12, 8192, true, 250}),
                         [](const ::testing::TestParamInfo<Config> &i) {
                             return "key" + std::to_string(i.param.ulKeyLength) + "_page" +
                                    std::to_string(i.param.ulPageSize) + (i.param.bBinary ? "_binary" : "_collated");
                         });

// The first leaf of a tree whose word "a" spans several leaves.
struct Chain {
    Chain() : t(Config{8, 512, true, 0})
    {
        for (std::uint32_t r = 1; r <= 500; ++r) {
            bool bAdded = false;
            EXPECT_EQ(CidxInsertKey(&t.o, Key(8, "a").data(), r, 1, &bAdded), 0u);
        }
        CIDX_PATH p;
        std::uint32_t r = 0;
        EXPECT_EQ(CidxGoTop(&t.o, &p, &r), 0u);
        ulFirst = p.Leaf().ulPage;
    }
    std::uint8_t *Page(std::uint32_t pos) { return t.store.vImage.data() + pos; }
    Tree t;
    std::uint32_t ulFirst = 0;
};

TEST(FtsPostingsDamage, BrokenChainOrEntriesAreErrors)
{
    const std::vector<std::uint8_t> k = Key(8, "a");
    {
        Chain c;
        FTS_RECORD_SET s(500);
        ASSERT_EQ(FtsTreeSetRecords(&c.t.o, k.data(), 8, &s), 0u);
        EXPECT_EQ(s.Records().size(), 500u);
        ASSERT_NE(plat::GetU32(c.Page(c.ulFirst) + CIDX_OFS_RIGHT), CIDX_NO_PAGE);
    }
    const struct {
        const char *name;
        void (*damage)(Chain &);
        INTERNAL_ERROR want;
    } cases[] = {
        // A leaf that names itself as its right sibling: its left link does not name it.
        {"loop", [](Chain &c) { plat::PutU32(c.Page(c.ulFirst) + CIDX_OFS_RIGHT, c.ulFirst); }, CIDX_ERR_LINKS},
        {"count past the page", [](Chain &c) { plat::PutU16(c.Page(c.ulFirst) + CIDX_OFS_COUNT, 0x7FFF); }, CIDX_ERR_CORRUPT},
        {"right sibling an interior page",
         [](Chain &c) { plat::PutU32(c.Page(c.ulFirst) + CIDX_OFS_RIGHT, c.t.o.ulRoot); }, CIDX_ERR_CORRUPT},
        {"right sibling past the file",
         [](Chain &c) { plat::PutU32(c.Page(c.ulFirst) + CIDX_OFS_RIGHT, std::uint32_t(c.t.store.Size() + 512)); },
         CIDX_ERR_CORRUPT},
    };
    for (const auto &x : cases) {
        Chain c;
        x.damage(c);
        FTS_RECORD_SET s(500);
        EXPECT_EQ(FtsTreeSetRecords(&c.t.o, k.data(), 8, &s), x.want) << x.name;
    }
}

TEST(FtsRecordSet, RecordsAreTheSetBits)
{
    std::mt19937 rng(5);
    for (const std::uint32_t n : {0u, 1u, 63u, 64u, 65u, 127u, 128u, 1000u}) {
        FTS_RECORD_SET s(n);
        for (std::uint32_t i = 0; i < n / 3 + 2; ++i) s.Set(rng() % (n + 2));
        for (int pass = 0; pass < 2; ++pass) {
            std::vector<std::uint32_t> want;
            for (std::uint32_t r = 0; r <= n + 64; ++r)
                if (s.Test(r)) want.push_back(r);
            EXPECT_EQ(s.Records(), want) << n << " pass " << pass;
            s.Not();
        }
    }
}

} // namespace
