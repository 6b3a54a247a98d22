// The pages and decoded leaves an index file store keeps: what a visit shows
// is what the file holds, a page and the page that shares its slot (the
// copies are direct-mapped) replace each other, and any write through the
// file's handle drops every copy at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "index/compact_leaf.h"
#include "index/compact_store.h"
#include "platform/file.h"
#include "platform/sync.h"
#include "table/table_test_util.h"

namespace {

constexpr std::uint32_t kPage = 512;
// The store keeps 2 MB of pages: the page this many pages on shares a slot.
constexpr std::uint32_t kSlots = (2u << 20) / kPage;

std::vector<std::uint8_t> Pattern(std::uint8_t seed)
{
    std::vector<std::uint8_t> v(kPage);
    for (std::uint32_t i = 0; i < kPage; ++i) v[i] = std::uint8_t(seed + i * 7);
    return v;
}

// Whether the kept copy of the page at ulPos is shown, and its bytes.
struct SEEN {
    bool bKept = false;
    std::vector<std::uint8_t> v;
};

SEEN Visit(CIDX_FILE_STORE &s, std::uint32_t ulPos)
{
    SEEN seen;
    seen.bKept = s.VisitPage(
        ulPos,
        [](const std::uint8_t *p, void *pv) {
            static_cast<std::vector<std::uint8_t> *>(pv)->assign(p, p + kPage);
            return true;
        },
        &seen.v);
    return seen;
}

class KeptStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        path_ = dir_.File("kept.cdx");
        // Pages 0 to 7, each its own bytes, and the page sharing page 0's slot.
        std::vector<std::uint8_t> img(std::size_t(kSlots + 1) * kPage, 0);
        for (std::uint32_t page : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, kSlots}) {
            const std::vector<std::uint8_t> p = Pattern(std::uint8_t(page + 1));
            std::copy(p.begin(), p.end(), img.begin() + std::ptrdiff_t(page) * kPage);
        }
        tabletest::WriteBytes(path_, img);
        ASSERT_TRUE(plat::CreateFile(path_, plat::kGenericRead | plat::kGenericWrite, 0, plat::kOpenExisting,
                                     plat::kFileAttributeNormal, file_));
        store_ = std::make_unique<CIDX_FILE_STORE>(&file_, kPage, false, path_);
        store_->KeepPages(&cs_);
    }
    std::vector<std::uint8_t> Read(std::uint32_t ulPos)
    {
        std::vector<std::uint8_t> v(kPage);
        EXPECT_EQ(store_->ReadPage(ulPos, v.data()), 0u);
        return v;
    }
    tabletest::TempDir dir_;
    std::string path_;
    plat::File file_;
    plat::CriticalSection cs_;
    std::unique_ptr<CIDX_FILE_STORE> store_;
};

TEST_F(KeptStore, VisitsShowWhatTheFileHoldsUntilAWriteOrTheSlotsOtherPage)
{
    const std::uint32_t a = 0, b = kSlots * kPage, mid = 5 * kPage;
    EXPECT_FALSE(Visit(*store_, a).bKept);   // nothing read yet
    for (std::uint32_t page = 0; page < 8; ++page) {
        EXPECT_EQ(Read(page * kPage), Pattern(std::uint8_t(page + 1))) << page;
    }
    for (std::uint32_t page = 0; page < 8; ++page) {
        const SEEN seen = Visit(*store_, page * kPage);
        EXPECT_TRUE(seen.bKept) << page;
        EXPECT_EQ(seen.v, Pattern(std::uint8_t(page + 1))) << page;
    }
    // The page sharing the slot takes it; each read still answers its own page.
    EXPECT_EQ(Read(b), Pattern(std::uint8_t(kSlots + 1)));
    EXPECT_FALSE(Visit(*store_, a).bKept);
    EXPECT_EQ(Visit(*store_, b).v, Pattern(std::uint8_t(kSlots + 1)));
    EXPECT_EQ(Read(a), Pattern(1));
    EXPECT_EQ(Visit(*store_, a).v, Pattern(1));
    // A write through the handle, elsewhere in the file, drops every copy.
    const std::vector<std::uint8_t> other = Pattern(99);
    ASSERT_TRUE(plat::WriteFileAtExact(file_, other.data(), kPage, 9 * kPage));
    EXPECT_FALSE(Visit(*store_, a).bKept);
    EXPECT_FALSE(Visit(*store_, mid).bKept);
    // A write through the store: the next read answers the new bytes.
    ASSERT_EQ(store_->WritePage(mid, other.data()), 0u);
    EXPECT_EQ(Read(mid), other);
    EXPECT_EQ(Visit(*store_, mid).v, other);
    // Positions off a page or past the end are never kept, and a prefetch of
    // any of them touches nothing.
    for (std::uint32_t pos : {mid, mid + 1, (kSlots + 1) * kPage, 0xFFFFFE00u}) {
        store_->PrefetchLeaf(pos);
        if (pos != mid) {
            EXPECT_FALSE(Visit(*store_, pos).bKept) << pos;
        }
    }
}

TEST_F(KeptStore, KeptLeavesAnswerUnderTheirStampGenerationAndSlot)
{
    CIDX_LEAF leaf;
    leaf.ulKeyLength = 4;
    const std::uint8_t k1[4] = {'A', 'B', 'C', 'D'}, k2[4] = {'A', 'B', 'C', 'E'};
    leaf.Insert(0, k1, 7, 0);
    leaf.Insert(1, k2, 9, 0);
    const std::uint32_t a = 0, b = kSlots * kPage;
    auto visit = [&](std::uint32_t pos, std::uint64_t gen) {
        std::vector<std::uint32_t> recnos;
        const bool bKept = store_->VisitLeaf(
            pos, gen, 4, ' ',
            [](const CIDX_LEAF &l, void *pv) {
                *static_cast<std::vector<std::uint32_t> *>(pv) = l.vRecnos;
                return true;
            },
            &recnos);
        return bKept ? recnos : std::vector<std::uint32_t>{};
    };
    store_->KeepLeaf(a, store_->LeafStamp(), 1, ' ', leaf);
    store_->PrefetchLeaf(a);
    EXPECT_EQ(visit(a, 1), (std::vector<std::uint32_t>{7, 9}));
    EXPECT_TRUE(visit(a, 2).empty());   // another generation of the order
    // The leaf of the page sharing the slot takes it.
    leaf.vRecnos = {11, 12};
    store_->KeepLeaf(b, store_->LeafStamp(), 1, ' ', leaf);
    store_->PrefetchLeaf(a);
    store_->PrefetchLeaf(b);
    EXPECT_TRUE(visit(a, 1).empty());
    EXPECT_EQ(visit(b, 1), (std::vector<std::uint32_t>{11, 12}));
    // A stamp taken before a write keeps nothing; a write drops what is kept.
    const std::uint64_t ullStale = store_->LeafStamp();
    const std::vector<std::uint8_t> other = Pattern(42);
    ASSERT_TRUE(plat::WriteFileAtExact(file_, other.data(), kPage, 9 * kPage));
    EXPECT_TRUE(visit(b, 1).empty());
    store_->KeepLeaf(a, ullStale, 1, ' ', leaf);
    EXPECT_TRUE(visit(a, 1).empty());
}

} // namespace
