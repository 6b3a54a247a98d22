// Full-text record sets of different record counts (a table that grew
// between two evaluations, sets built for other counts): And, Or and Not
// against a model of plain record numbers, every count around a word's
// edge, both operand orders. Under the sanitizer a read or write past a
// set's words fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "index/fts_query.h"

namespace {

struct MODEL {
    std::uint32_t ulCount = 0;
    std::set<std::uint32_t> s;
};

std::vector<std::uint32_t> Sorted(const MODEL &m) { return {m.s.begin(), m.s.end()}; }

// A set and its model of the same records, some past the count (never kept).
void Fill(std::mt19937 &rng, std::uint32_t ulCount, FTS_RECORD_SET *pSet, MODEL *pm)
{
    *pSet = FTS_RECORD_SET(ulCount);
    pm->ulCount = ulCount;
    pm->s.clear();
    const std::uint32_t ulTries = ulCount / 3 + 3;
    for (std::uint32_t i = 0; i < ulTries; ++i) {
        const std::uint32_t r = rng() % (ulCount + 70);
        pSet->Set(r);
        if (r >= 1 && r <= ulCount) pm->s.insert(r);
    }
    // The records at the edges: the first, the last, the last of a word.
    for (const std::uint32_t r : {1u, ulCount, 63u, 64u, ulCount + 1}) {
        if (rng() % 2 == 0) continue;
        pSet->Set(r);
        if (r >= 1 && r <= ulCount) pm->s.insert(r);
    }
}

void ModelAnd(MODEL *a, const MODEL &b)
{
    std::set<std::uint32_t> r;
    for (const std::uint32_t x : a->s)
        if (b.s.count(x)) r.insert(x);
    a->s = r;
}

void ModelOr(MODEL *a, const MODEL &b)
{
    a->s.insert(b.s.begin(), b.s.end());
    a->ulCount = std::max(a->ulCount, b.ulCount);
}

void ModelNot(MODEL *a)
{
    std::set<std::uint32_t> r;
    for (std::uint32_t x = 1; x <= a->ulCount; ++x)
        if (!a->s.count(x)) r.insert(x);
    a->s = r;
}

TEST(FtsRecordSet, CombinesSetsOfDifferentCounts)
{
    const std::uint32_t counts[] = {0, 1, 62, 63, 64, 65, 127, 128, 129, 200, 1000};
    std::mt19937 rng(11);
    for (const std::uint32_t ca : counts) {
        for (const std::uint32_t cb : counts) {
            for (int op = 0; op < 2; ++op) {
                FTS_RECORD_SET a, b;
                MODEL ma, mb;
                Fill(rng, ca, &a, &ma);
                Fill(rng, cb, &b, &mb);
                if (op == 0) {
                    a.And(b);
                    ModelAnd(&ma, mb);
                } else {
                    a.Or(b);
                    ModelOr(&ma, mb);
                }
                // The count the result covers, then Not over exactly that count.
                EXPECT_EQ(a.RecordCount(), ma.ulCount) << ca << (op ? " or " : " and ") << cb;
                EXPECT_EQ(a.Records(), Sorted(ma)) << ca << (op ? " or " : " and ") << cb;
                a.Not();
                ModelNot(&ma);
                EXPECT_EQ(a.Records(), Sorted(ma)) << "not (" << ca << (op ? " or " : " and ") << cb << ")";
                for (const std::uint32_t r : {0u, ma.ulCount, ma.ulCount + 1, ma.ulCount + 64}) {
                    EXPECT_EQ(a.Test(r), ma.s.count(r) == 1) << r;
                }
            }
        }
    }
}

// Chains of operations on sets of random counts, as nested conditions
// evaluated while the table grows would make them.
TEST(FtsRecordSet, RandomChainsMatchTheModel)
{
    std::mt19937 rng(5);
    for (int round = 0; round < 200; ++round) {
        FTS_RECORD_SET acc;
        MODEL m;
        Fill(rng, rng() % 300, &acc, &m);
        for (int step = 0; step < 8; ++step) {
            FTS_RECORD_SET b;
            MODEL mb;
            Fill(rng, rng() % 300, &b, &mb);
            switch (rng() % 3) {
            case 0:
                acc.And(b);
                ModelAnd(&m, mb);
                break;
            case 1:
                acc.Or(b);
                ModelOr(&m, mb);
                break;
            default:
                acc.Not();
                ModelNot(&m);
                break;
            }
            ASSERT_EQ(acc.Records(), Sorted(m)) << "round " << round << " step " << step;
        }
        // What is past the count never shows, whatever came before.
        acc.Set(m.ulCount + 1);
        EXPECT_FALSE(acc.Test(m.ulCount + 1));
    }
}

} // namespace
