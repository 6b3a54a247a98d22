// The NTX pages a file no other program writes keeps for every work area:
// seeks that find their pages there answer as seeks that read the file, and
// a write drops exactly the kept pages it covers, a short write by looking
// at its own slots, a write of more pages than there are slots by looking
// at them all (a slot may hold any page of its residue).
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "index/index_file.h"
#include "index/ntx.h"
#include "index_table_fixture.h"
#include "ntx_test_util.h"
#include "table/table_test_util.h"

using namespace ntxtest;

namespace {

constexpr std::uint32_t kPage = NTX_PAGE_SIZE;

class NtxSharedPages : public indextest::IndexTableTest {
protected:
    std::string Make(const NtxShape &s)
    {
        const std::string p = dir_.File("t.ntx");
        tabletest::WriteBytes(p, EmptyNtxImage(s));
        return p;
    }
    static std::string K(std::uint32_t i)
    {
        std::string s = std::to_string(i);
        return "K" + std::string(s.size() < 6 ? 6 - s.size() : 0, '0') + s;
    }
    // Hard seeks of every value below n: records for the even ones, none for the odd.
    static void SeekAll(LocalOrder &t, std::uint32_t n, const char *when)
    {
        for (std::uint32_t v = 0; v < n; ++v) {
            const auto k = t.Key(K(v));
            std::uint32_t r = 0;
            bool bExact = false;
            ASSERT_EQ(t.Ops().pfnSeek(t.o, k.data(), std::uint16_t(k.size()), &r, &bExact), 0u) << when << v;
            EXPECT_EQ(bExact, v % 2 == 0) << when << " " << K(v);
            if (v % 2 == 0) {
                EXPECT_EQ(r, v / 2 + 1) << when << " " << K(v);
            }
        }
    }
    tabletest::TempDir dir_;
};

TEST_F(NtxSharedPages, SeeksFromKeptPagesAnswerAsTheFileAndFollowInserts)
{
    for (bool bDesc : {false, true}) {
        NtxShape s;
        s.bDescending = bDesc;
        LocalOrder t;
        ASSERT_EQ(t.Open(Make(s)), 0u);   // exclusive: the entry keeps pages
        ASSERT_FALSE(t.Entry().astSharedPages.empty());
        std::vector<std::uint32_t> values;
        for (std::uint32_t v = 0; v < 4000; v += 2) values.push_back(v);
        std::shuffle(values.begin(), values.end(), std::mt19937(5));
        for (std::uint32_t v : values) ASSERT_EQ(t.Insert(K(v), v / 2 + 1), 0u);
        // Cold, then from the kept pages only (the order's own page dropped).
        SeekAll(t, 4000, "first");
        IndexDropCache(t.o.pstCache);
        SeekAll(t, 4000, "kept");
        // Keys that land in kept pages are found at once.
        for (std::uint32_t v = 4001; v < 4400; v += 2) ASSERT_EQ(t.Insert(K(v), 9000 + v), 0u);
        for (std::uint32_t v = 4001; v < 4400; v += 2) {
            const auto k = t.Key(K(v));
            std::uint32_t r = 0;
            bool bExact = false;
            ASSERT_EQ(t.Ops().pfnSeek(t.o, k.data(), std::uint16_t(k.size()), &r, &bExact), 0u);
            EXPECT_TRUE(bExact) << K(v) << " descending " << bDesc;
            EXPECT_EQ(r, 9000 + v) << K(v);
        }
        EXPECT_TRUE(CheckNtx(tabletest::ReadBytes(dir_.File("t.ntx"))).strError.empty());
    }
}

TEST_F(NtxSharedPages, AWriteDropsTheKeptPagesItCoversAndNoOther)
{
    LocalOrder t;
    ASSERT_EQ(t.Open(Make(NtxShape{})), 0u);
    INDEX_ENTRY &e = t.Entry();
    const std::uint32_t slots = std::uint32_t(e.astSharedPages.size());
    ASSERT_GT(slots, 2u);
    // Every slot holds page slots + its number (pages past one round of the slots).
    auto fill = [&] {
        for (std::uint32_t i = 0; i < slots; ++i) e.astSharedPages[i].ulPage = (slots + i) * kPage;
    };
    struct WriteCase {
        std::uint64_t ullFirstPage, ullPages;
    };
    const WriteCase cases[] = {
        {slots + 5, 1},               // one page: its slot only
        {slots + 7, 3},               // a few pages
        {5, 1},                       // a page of the same residue as a kept one: nothing dropped
        {slots - 2, 4},               // across the round: pages slots and slots + 1
        {0, std::uint64_t(slots) + 3}, // more pages than slots: the kept pages slots to slots + 2
    };
    std::vector<std::uint8_t> zeros;
    for (const WriteCase &c : cases) {
        fill();
        zeros.assign(std::size_t(c.ullPages) * kPage, 0);
        const std::uint64_t ullEnd = c.ullFirstPage + c.ullPages;
        ASSERT_EQ(IndexWriteAt(e, 0, zeros.data(), std::uint32_t(zeros.size()), c.ullFirstPage * kPage), 0u);
        for (std::uint32_t i = 0; i < slots; ++i) {
            const std::uint64_t kept = slots + i;
            const bool covered = kept >= c.ullFirstPage && kept < ullEnd;
            EXPECT_EQ(e.astSharedPages[i].ulPage == 0xFFFFFFFFu, covered)
                << "write of " << c.ullPages << " pages from page " << c.ullFirstPage << ", slot " << i;
        }
    }
}

} // namespace
