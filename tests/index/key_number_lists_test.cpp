// The sorted linked-order lists the set command builds: records stay
// sorted by their first bytes (7 for the lists of an order, 6 for those of
// a table, which ignore the direction byte), a record already present is
// not added again and only raises its flag.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "index/order_marks.h"
#include "platform/byteorder.h"

namespace {

std::vector<std::uint8_t> Record(std::uint32_t entry, std::uint16_t tag, std::uint8_t dir, std::uint8_t flag)
{
    std::vector<std::uint8_t> r(LINKED_ORDER_SIZE, 0);
    plat::PutU32(r.data() + LINKED_OFS_ENTRY, entry);
    plat::PutU16(r.data() + LINKED_OFS_TAG, tag);
    r[LINKED_OFS_DIRECTION] = dir;
    r[LINKED_OFS_FLAG] = flag;
    return r;
}

struct ListCase {
    std::size_t sortBytes;
    std::size_t distinct;   // of the 5 x 3 x 2 (entry, tag, direction) triples inserted
};
void PrintTo(const ListCase &c, std::ostream *os) { *os << (c.sortBytes == 7 ? "OrderLists" : "TableLists"); }


class LinkedOrderList : public ::testing::TestWithParam<ListCase> {};

TEST_P(LinkedOrderList, StaysSortedWithoutDuplicatesAndRaisesTheFlag)
{
    const ListCase c = GetParam();
    std::vector<std::vector<std::uint8_t>> recs;
    for (std::uint32_t e = 1; e <= 5; ++e)
        for (std::uint16_t t : {std::uint16_t(0xFFFF), std::uint16_t(0), std::uint16_t(7)})
            for (std::uint8_t d : {0, 1}) recs.push_back(Record(e * 300, t, d, 0));
    std::mt19937 rng(21);
    std::vector<std::uint8_t> list;
    for (int round = 0; round < 3; ++round) {
        std::shuffle(recs.begin(), recs.end(), rng);
        for (const auto &r : recs) ASSERT_EQ(SetLinkedOrderInsert(list, r.data(), c.sortBytes), 0u);
    }
    ASSERT_EQ(list.size() % LINKED_ORDER_SIZE, 0u);
    const std::size_t n = list.size() / LINKED_ORDER_SIZE;
    EXPECT_EQ(n, c.distinct);
    for (std::size_t i = 1; i < n; ++i)
        EXPECT_LT(std::memcmp(list.data() + (i - 1) * LINKED_ORDER_SIZE, list.data() + i * LINKED_ORDER_SIZE,
                              c.sortBytes),
                  0)
            << i;
    // Inserting a present record with its flag set raises the flag of the one kept.
    const auto flagged = Record(600, 0, 1, 1);
    ASSERT_EQ(SetLinkedOrderInsert(list, flagged.data(), c.sortBytes), 0u);
    EXPECT_EQ(list.size() / LINKED_ORDER_SIZE, n);
    std::size_t raised = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t *p = list.data() + i * LINKED_ORDER_SIZE;
        if (p[LINKED_OFS_FLAG]) {
            ++raised;
            EXPECT_EQ(std::memcmp(p, flagged.data(), c.sortBytes), 0);
        }
    }
    EXPECT_EQ(raised, 1u);
}

INSTANTIATE_TEST_SUITE_P(Keys, LinkedOrderList,
                         ::testing::Values(ListCase{7, 30}, ListCase{6, 15}),
                         [](const auto &i) { return i.param.sortBytes == 7 ? "OrderLists" : "TableLists"; });

} // namespace
