// The compare by weights against a plain byte-by-byte model: keys that share
// long prefixes and differ at every place of an eight-byte word and in the
// tail, under the built-in tables, a reversed one and one that weighs two
// different bytes the same (the compare must go on past such a pair).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "installer/collation_blocks.h"
#include "table/charset.h"

namespace {

enum class Table { BuiltIn, Reversed, FoldsCase };

struct CompareCase {
    std::uint8_t ucAnsi;
    Table eTable;
};

int ModelCompare(const std::uint8_t *w, const std::vector<std::uint8_t> &a, const std::vector<std::uint8_t> &b,
                 std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        if (w[a[i]] != w[b[i]]) return w[a[i]] < w[b[i]] ? -1 : 1;
    return 0;
}

class CharsetCompareModel : public ::testing::TestWithParam<CompareCase> {
protected:
    void SetUp() override
    {
        std::uint8_t *w = Weights();
        if (GetParam().eTable == Table::Reversed)
            for (int i = 0; i < 256; ++i) w[i] = std::uint8_t(255 - i);
        if (GetParam().eTable == Table::FoldsCase)
            for (int c = 'a'; c <= 'z'; ++c) w[c] = w[c - 'a' + 'A'];
    }
    void TearDown() override
    {
        CollFillDefaultAnsi(gstAnsiCollation);
        CollFillDefaultOem(gstOemCollation);
    }
    std::uint8_t *Weights() const
    {
        return GetParam().ucAnsi ? gstAnsiCollation.aucWeights : gstOemCollation.aucWeights;
    }
};

TEST_P(CharsetCompareModel, AgreesWithByteByByteWeights)
{
    const std::uint8_t *w = Weights();
    std::mt19937 rng(7);
    // Few letters, both cases and a high byte: equal runs are long, and
    // pairs that differ yet weigh the same (folded case) are frequent.
    const std::uint8_t alphabet[] = {'A', 'a', 'B', 'b', ' ', '0', 0xE9, 0x00};
    std::uniform_int_distribution<int> pick(0, int(sizeof alphabet) - 1);
    std::uniform_int_distribution<int> len(0, 41);
    for (int round = 0; round < 20000; ++round) {
        const std::size_t n = std::size_t(len(rng));
        std::vector<std::uint8_t> a(n + 1), b(n + 1);
        for (std::size_t i = 0; i < n; ++i) a[i] = alphabet[pick(rng)];
        b = a;
        // One to three places changed: the first difference lies anywhere.
        const int changes = n ? 1 + round % 3 : 0;
        for (int k = 0; k < changes; ++k) b[std::size_t(rng()) % n] = alphabet[pick(rng)];
        const int want = ModelCompare(w, a, b, n);
        const int got = IntrnCompareByCharset(GetParam().ucAnsi, a.data(), b.data(), n);
        if (got != want) {
            ADD_FAILURE() << "round " << round << " length " << n << ": " << got << " instead of " << want;
            return;
        }
        EXPECT_EQ(IntrnCompareByCharset(GetParam().ucAnsi, b.data(), a.data(), n), -want);
    }
}

INSTANTIATE_TEST_SUITE_P(Tables, CharsetCompareModel,
                         ::testing::Values(CompareCase{0, Table::BuiltIn}, CompareCase{1, Table::BuiltIn},
                                           CompareCase{0, Table::Reversed}, CompareCase{1, Table::Reversed},
                                           CompareCase{0, Table::FoldsCase}, CompareCase{1, Table::FoldsCase}),
                         [](const auto &info) {
                             const char *t = info.param.eTable == Table::BuiltIn    ? "BuiltIn"
                                             : info.param.eTable == Table::Reversed ? "Reversed"
                                                                                    : "FoldsCase";
                             return std::string(info.param.ucAnsi ? "Ansi" : "Oem") + t;
                         });

} // namespace
