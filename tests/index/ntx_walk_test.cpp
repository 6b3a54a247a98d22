// An NTX search walks from the root to a leaf through the pages the file
// keeps for every work area, and goes the whole way for a page that is not
// kept. The file here is made so that its root and its left leaf fall on
// the same kept slot (page 1 and page 4097 of a file of 4098 pages): a
// search meets kept pages, a slot holding the other page, and pages read
// from the file, and answers as the file does. A fault in a kept copy
// answers what the same fault read from the file answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "case_names.h"
#include "index/index_file.h"
#include "index/ntx.h"
#include "index_table_fixture.h"
#include "ntx_test_util.h"
#include "table/table_test_util.h"

using namespace ntxtest;

namespace {

constexpr std::uint32_t kPage = NTX_PAGE_SIZE;
constexpr std::uint32_t kRootPage = 1, kLeftPage = 4097, kRightPage = 2, kPages = 4098;
constexpr std::uint16_t kKeyLength = 10;

std::string K(std::uint32_t i)
{
    std::string s = std::to_string(i);
    return "K" + std::string(s.size() < 6 ? 6 - s.size() : 0, '0') + s + "   ";
}

// Keys K000000..K000099 for records 1..100: K000050 in the root, the ones
// below it in the left leaf, the ones above in the right leaf; every other
// page is free.
std::vector<std::uint8_t> TwoLeafImage()
{
    NtxShape s;
    s.usKeyLength = kKeyLength;
    std::vector<std::uint8_t> f = EmptyNtxImage(s);
    const std::uint16_t m = NtxMaxItems(kKeyLength);
    f.resize(std::size_t(kPages) * kPage, 0);
    auto page = [&](std::uint32_t p) { return f.data() + std::size_t(p) * kPage; };
    auto item = [&](std::uint8_t *b, std::uint32_t i) { return b + plat::GetU16(b + 2 + 2 * i); };
    auto fill = [&](std::uint32_t p, std::uint32_t first, std::uint32_t count) {
        std::uint8_t *b = page(p);
        NtxInitPage(b, m, kKeyLength + 8);
        plat::PutU16(b, std::uint16_t(count));
        for (std::uint32_t i = 0; i < count; ++i) {
            plat::PutU32(item(b, i) + 4, first + i + 1);
            std::memcpy(item(b, i) + 8, K(first + i).data(), kKeyLength);
        }
    };
    // The pages between are free, chained from the header.
    for (std::uint32_t p = kRightPage + 1; p < kLeftPage; ++p) {
        NtxInitPage(page(p), m, kKeyLength + 8);
        plat::PutU32(item(page(p), 0), p + 1 < kLeftPage ? (p + 1) * kPage : 0);
    }
    plat::PutU32(f.data() + NTX_HDR_FREE, (kRightPage + 1) * kPage);
    fill(kLeftPage, 0, 50);
    fill(kRightPage, 51, 49);
    fill(kRootPage, 50, 1);
    plat::PutU32(item(page(kRootPage), 0), kLeftPage * kPage);
    plat::PutU32(item(page(kRootPage), 1), kRightPage * kPage);
    plat::PutU32(f.data() + NTX_HDR_ROOT, kRootPage * kPage);
    return f;
}

class NtxWalk : public indextest::IndexTableTest {
protected:
    void SetUp() override
    {
        indextest::IndexTableTest::SetUp();
        path_ = dir_.File("w.ntx");
        image_ = TwoLeafImage();
        ASSERT_EQ(CheckNtx(image_).strError, "");
        tabletest::WriteBytes(path_, image_);
        ASSERT_EQ(t_.Open(path_), 0u);   // exclusive: the entry keeps pages
        ASSERT_EQ(t_.Entry().astSharedPages.size() % (kLeftPage - kRootPage), 0u);
    }
    INTERNAL_ERROR Seek(std::uint32_t v, std::uint32_t *pulRec, bool *pbExact)
    {
        const auto k = t_.Key(K(v));
        return t_.Ops().pfnSeek(t_.o, k.data(), kKeyLength, pulRec, pbExact);
    }
    // Nothing kept: the next search reads every page from the file.
    void Forget()
    {
        IndexDropSharedPages(t_.Entry());
        IndexDropCache(t_.o.pstCache);
    }
    const std::uint8_t *Kept(std::uint32_t p)
    {
        INDEX_ENTRY &e = t_.Entry();
        const std::size_t slot = p % e.astSharedPages.size();
        if (!e.pucSharedData || e.astSharedPages[slot].ulPage != p * kPage) return nullptr;
        return e.pucSharedData.get() + slot * kPage;
    }
    tabletest::TempDir dir_;
    std::string path_;
    std::vector<std::uint8_t> image_;
    LocalOrder t_;
};

TEST_F(NtxWalk, SeeksThroughKeptAndCollidingPagesAnswerAsTheFile)
{
    std::vector<std::uint32_t> order(100);
    for (std::uint32_t i = 0; i < 100; ++i) order[i] = i;
    std::mt19937 rng(7);
    for (int round = 0; round < 4; ++round) {
        std::shuffle(order.begin(), order.end(), rng);
        if (round == 2) IndexDropCache(t_.o.pstCache);   // the kept pages alone
        for (std::uint32_t v : order) {
            std::uint32_t r = 0;
            bool bExact = false;
            ASSERT_EQ(Seek(v, &r, &bExact), 0u) << "round " << round << " " << K(v);
            EXPECT_TRUE(bExact) << K(v);
            EXPECT_EQ(r, v + 1) << "round " << round << " " << K(v);
        }
    }
    // The root and the left leaf took turns in their slot.
    EXPECT_TRUE(Kept(kRootPage) || Kept(kLeftPage));
    EXPECT_NE(Kept(kRightPage), nullptr);
    std::uint32_t r = 0;
    bool bExact = true;
    ASSERT_EQ(Seek(999999, &r, &bExact), 0u);
    EXPECT_EQ(r, 0u);
    EXPECT_FALSE(bExact);
    std::vector<std::uint32_t> want(100);
    for (std::uint32_t i = 0; i < 100; ++i) want[i] = i + 1;
    EXPECT_EQ(t_.Walk(true), want);
    EXPECT_EQ(t_.Walk(false), std::vector<std::uint32_t>(want.rbegin(), want.rend()));
}

// A fault put into one page: of the right leaf, or of the root.
struct FaultCase {
    const char *pszName;
    std::uint32_t ulPage;
    void (*pfnBreak)(std::uint8_t *pucPage);
};
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.pszName; }

void SetRootRightChild(std::uint8_t *b, std::uint32_t ulChild) { plat::PutU32(b + plat::GetU16(b + 4), ulChild); }

class NtxWalkFault : public NtxWalk, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(NtxWalkFault, AKeptCopyAnswersAsTheFile)
{
    const FaultCase c = GetParam();
    // Warm: the root and the right leaf are kept.
    std::uint32_t r = 0;
    bool bExact = false;
    ASSERT_EQ(Seek(75, &r, &bExact), 0u);
    ASSERT_EQ(r, 76u);
    IndexDropCache(t_.o.pstCache);
    std::uint8_t *kept = const_cast<std::uint8_t *>(Kept(c.ulPage));
    ASSERT_NE(kept, nullptr);
    c.pfnBreak(kept);
    const INTERNAL_ERROR eKept = Seek(75, &r, &bExact);

    // The same fault in the file, nothing kept.
    std::vector<std::uint8_t> broken = image_;
    c.pfnBreak(broken.data() + std::size_t(c.ulPage) * kPage);
    tabletest::WriteBytes(path_, broken);
    Forget();
    const INTERNAL_ERROR eFile = Seek(75, &r, &bExact);
    EXPECT_NE(eFile, 0u);
    EXPECT_EQ(eKept, eFile);
    EXPECT_EQ(r, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, NtxWalkFault,
    ::testing::Values(
        FaultCase{"LeafItemPastThePage", kRightPage, [](std::uint8_t *b) { plat::PutU16(b + 2 + 2 * 10, 1020); }},
        FaultCase{"LeafItemOverTheTable", kRightPage, [](std::uint8_t *b) { plat::PutU16(b + 2 + 2 * 50, 4); }},
        FaultCase{"LeafCountAboveTheMaximum", kRightPage, [](std::uint8_t *b) { plat::PutU16(b, 51); }},
        FaultCase{"EmptyLeaf", kRightPage, [](std::uint8_t *b) { plat::PutU16(b, 0); }},
        FaultCase{"ChildNotOnAPage", kRootPage, [](std::uint8_t *b) { SetRootRightChild(b, 2 * kPage + 1); }},
        FaultCase{"ChildIntoTheHeader", kRootPage, [](std::uint8_t *b) { SetRootRightChild(b, 0x200); }},
        FaultCase{"ChildPastTheFile", kRootPage, [](std::uint8_t *b) { SetRootRightChild(b, (kPages + 3) * kPage); }},
        FaultCase{"ChildIsTheRoot", kRootPage, [](std::uint8_t *b) { SetRootRightChild(b, kRootPage * kPage); }}),
    casenames::FromPrinted());

} // namespace
