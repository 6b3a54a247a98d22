// NTX orders place and find keys by the collation weights of the order's
// character set, as an installation stamps them (here a shuffled
// permutation, one that also weighs both cases of some letters the same,
// or the built-in identity). Random keys over letters of both cases,
// accented letters, digits, blanks and punctuation, many of them sharing
// long prefixes (so the first difference lies past the first eight bytes,
// or in the last byte), walk in the order IntrnCompareByCharset gives them
// (equal keys in the order they came), and seeks of whole keys and of
// prefixes land on the first key the same compare allows: in both
// character sets, both directions and key lengths around the eight-byte
// steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "case_names.h"
#include "index_table_fixture.h"
#include "index/index_file.h"
#include "index/ntx.h"
#include "installer/collation_blocks.h"
#include "ntx_test_util.h"
#include "table/charset.h"
#include "table/table_test_util.h"

using namespace ntxtest;

namespace {

struct CollationCase {
    std::uint16_t usKeyLength;
    bool bDescending;
    std::uint8_t ucAnsi;
    bool bStamped;   // a shuffled collation in place of the built-in one
    std::uint32_t ulSeed;
    bool bTies = false;   // the stamped collation weighs both cases of some letters the same

};
void PrintTo(const CollationCase &c, std::ostream *os)
{
    *os << "key " << c.usKeyLength << (c.bDescending ? " descending" : " ascending")
        << (c.ucAnsi ? " ansi" : " oem") << (c.bStamped ? " stamped" : " built in") << (c.bTies ? " with ties" : "");
}

class NtxCollationTest : public indextest::IndexTableTest, public ::testing::WithParamInterface<CollationCase> {
protected:
    void SetUp() override
    {
        indextest::IndexTableTest::SetUp();
        const CollationCase c = GetParam();
        if (!c.bStamped) return;
        std::uint8_t *w = c.ucAnsi ? gstAnsiCollation.aucWeights : gstOemCollation.aucWeights;
        std::uint8_t *byWeight = c.ucAnsi ? gstAnsiCollation.aucByWeight : gstOemCollation.aucByWeight;
        std::vector<std::uint8_t> perm(256);
        for (int i = 0; i < 256; ++i) perm[i] = std::uint8_t(i);
        std::shuffle(perm.begin(), perm.end(), std::mt19937(c.ulSeed));
        for (int i = 0; i < 256; ++i) {
            w[i] = perm[i];
            byWeight[perm[i]] = std::uint8_t(i);
        }
        // Upper and lower case of one weight, as a collation without case.
        if (c.bTies)
            for (const char *p : {"aA", "bB", "zZ", "\xe4\xc4", "\x84\x8e"})
                w[std::uint8_t(p[1])] = w[std::uint8_t(p[0])];
    }
    void TearDown() override
    {
        CollFillDefaultAnsi(gstAnsiCollation);
        CollFillDefaultOem(gstOemCollation);
        indextest::IndexTableTest::TearDown();
    }
    tabletest::TempDir dir_;
};

TEST_P(NtxCollationTest, WalkAndSeeksFollowTheCharacterSetsWeights)
{
    const CollationCase c = GetParam();
    const std::uint32_t kl = c.usKeyLength;
    NtxShape s;
    s.usKeyLength = c.usKeyLength;
    s.bDescending = c.bDescending;
    const std::string path = dir_.File("w.ntx");
    tabletest::WriteBytes(path, EmptyNtxImage(s));
    LocalOrder t;
    ASSERT_EQ(t.Open(path), 0u);
    t.o.ucAnsi = c.ucAnsi;

    // Stored order: ascending by the weights, or descending; a compare of
    // the first n bytes as the reference gives it.
    auto cmp = [&](const std::string &a, const std::string &b, std::uint32_t n) {
        const int r = IntrnCompareByCharset(c.ucAnsi, a.data(), b.data(), n);
        return c.bDescending ? -r : r;
    };
    static const char kChars[] = "aAbBzZ09 .-\x84\x8e\x81\x9a\xe4\xc4\xe9\xc9\xdf\xff";
    const std::string chars(kChars, sizeof kChars - 1);
    std::mt19937 rng(c.ulSeed);
    const std::string prefix = [&] {
        std::string p;
        for (std::uint32_t i = 0; i < kl; ++i) p += chars[rng() % chars.size()];
        return p;
    }();
    std::vector<std::string> keys;
    for (std::uint32_t i = 0; i < 700; ++i) {
        // A shared head of any length, then characters of the alphabet.
        std::string k = prefix.substr(0, rng() % kl);
        while (k.size() < kl) k += chars[rng() % chars.size()];
        keys.push_back(k);
    }
    for (std::uint32_t i = 0; i < keys.size(); ++i) ASSERT_EQ(t.Insert(keys[i], i + 1), 0u) << i;

    std::vector<std::uint32_t> model(keys.size());
    for (std::uint32_t i = 0; i < model.size(); ++i) model[i] = i + 1;
    std::stable_sort(model.begin(), model.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return cmp(keys[a - 1], keys[b - 1], kl) < 0; });
    ASSERT_EQ(t.Walk(true), model);
    ASSERT_EQ(t.Walk(false), std::vector<std::uint32_t>(model.rbegin(), model.rend()));

    // Seeks of present keys, of prefixes of them and of keys made anew.
    for (int i = 0; i < 300; ++i) {
        std::string sought = keys[rng() % keys.size()];
        const std::uint32_t n = i % 3 == 0 ? kl : 1 + rng() % kl;
        if (i % 5 == 0) sought[rng() % n] = chars[rng() % chars.size()];
        std::uint32_t want = 0;
        bool bWantExact = false;
        for (std::uint32_t r : model) {
            const int d = cmp(keys[r - 1], sought, n);
            if (d >= 0) {
                want = r;
                bWantExact = d == 0;
                break;
            }
        }
        std::uint32_t rec = 0;
        bool bExact = false;
        const std::vector<std::uint8_t> kb = t.Key(sought);
        ASSERT_EQ(t.Ops().pfnSeek(t.o, kb.data(), std::uint16_t(n), &rec, &bExact), 0u);
        EXPECT_EQ(rec, want) << "seek " << i << " of " << n << " bytes";
        EXPECT_EQ(bExact, bWantExact) << "seek " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Sets, NtxCollationTest,
                         ::testing::Values(CollationCase{10, false, 0, true, 11}, CollationCase{10, true, 1, true, 12},
                                           CollationCase{10, false, 1, false, 13}, CollationCase{8, false, 1, true, 14},
                                           CollationCase{17, true, 0, true, 15}, CollationCase{24, false, 1, true, 16},
                                           CollationCase{3, false, 0, true, 17}, CollationCase{10, false, 1, true, 18, true},
                                           CollationCase{17, true, 0, true, 19, true}),
                         casenames::FromPrinted());

} // namespace
