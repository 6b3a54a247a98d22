// A search's descent over the copies an index file store keeps, under one
// hold of the store: the store shows each kept page or decoded leaf in turn
// and stops where nothing is kept, and a search through the kept copies
// lands where a search reading every page from an image in memory lands
// (record, exact flag, path), also after writes through the file, and
// tells its caller the record it found on the way.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "compact_check.h"
#include "index/compact_leaf.h"
#include "index/compact_store.h"
#include "index/compact_tree.h"
#include "platform/file.h"
#include "platform/sync.h"
#include "table/table_test_util.h"

namespace {

constexpr std::uint32_t kPage = 512;

std::vector<std::uint8_t> Pattern(std::uint8_t seed)
{
    std::vector<std::uint8_t> v(kPage);
    for (std::uint32_t i = 0; i < kPage; ++i) v[i] = std::uint8_t(seed + i * 7);
    return v;
}

// What a descent showed: each position with whether it came as a leaf, the
// first byte of a page as shown; the visitor follows aNext (position to
// position, CIDX_NO_PAGE: done) and leaves the position ulDecline.
struct SCRIPT {
    std::map<std::uint32_t, std::uint32_t> aNext;
    std::uint32_t ulDecline = CIDX_NO_PAGE - 1;
    std::vector<std::pair<std::uint32_t, bool>> vSeen;
    std::vector<std::uint8_t> vFirstBytes;
};

bool Follow(std::uint32_t ulPos, const std::uint8_t *pucPage, const CIDX_LEAF *pstLeaf, void *pv, std::uint32_t *pulNext)
{
    SCRIPT &s = *static_cast<SCRIPT *>(pv);
    if (ulPos == s.ulDecline) return false;
    s.vSeen.emplace_back(ulPos, pstLeaf != nullptr);
    s.vFirstBytes.push_back(pucPage ? pucPage[0] : 0);
    const auto it = s.aNext.find(ulPos);
    *pulNext = it == s.aNext.end() ? CIDX_NO_PAGE : it->second;
    return true;
}

class KeptDescent : public ::testing::Test {
protected:
    void SetUp() override
    {
        path_ = dir_.File("descent.cdx");
        std::vector<std::uint8_t> img;
        for (std::uint32_t page = 0; page < 8; ++page) {
            const std::vector<std::uint8_t> p = Pattern(std::uint8_t(page + 1));
            img.insert(img.end(), p.begin(), p.end());
        }
        tabletest::WriteBytes(path_, img);
        ASSERT_TRUE(plat::CreateFile(path_, plat::kGenericRead | plat::kGenericWrite, 0, plat::kOpenExisting,
                                     plat::kFileAttributeNormal, file_));
        store_ = std::make_unique<CIDX_FILE_STORE>(&file_, kPage, false, path_);
        store_->KeepPages(&cs_);
        std::vector<std::uint8_t> v(kPage);
        for (std::uint32_t page : {1u, 2u, 5u}) {
            ASSERT_EQ(store_->ReadPage(page * kPage, v.data()), 0u);
        }
        leaf_.ulKeyLength = 4;
        const std::uint8_t k[4] = {'K', 'E', 'Y', 'S'};
        leaf_.Insert(0, k, 7, 0);
        store_->KeepLeaf(3 * kPage, store_->LeafStamp(), kGeneration, ' ', leaf_);
    }
    std::uint32_t Run(SCRIPT *s, std::uint32_t ulFrom, std::uint64_t ullGeneration = kGeneration)
    {
        return store_->VisitKeptDescent(ulFrom, ullGeneration, 4, ' ', Follow, s);
    }
    static constexpr std::uint64_t kGeneration = 5;
    tabletest::TempDir dir_;
    std::string path_;
    plat::File file_;
    plat::CriticalSection cs_;
    std::unique_ptr<CIDX_FILE_STORE> store_;
    CIDX_LEAF leaf_;
};

TEST_F(KeptDescent, ShowsKeptPagesAndLeavesInTurnAndStopsWhereNothingIsKept)
{
    const std::uint32_t p1 = kPage, p2 = 2 * kPage, p3 = 3 * kPage, p4 = 4 * kPage, p5 = 5 * kPage;
    struct Case {
        const char *what;
        std::map<std::uint32_t, std::uint32_t> next;
        std::uint32_t decline;
        std::uint64_t generation;
        std::uint32_t from;
        std::uint32_t returned;
        std::vector<std::pair<std::uint32_t, bool>> seen;
    };
    const Case cases[] = {
        {"down to a kept leaf", {{p1, p2}, {p2, p3}}, 0, kGeneration, p1, CIDX_NO_PAGE,
         {{p1, false}, {p2, false}, {p3, true}}},
        {"a page not kept", {{p1, p2}, {p2, p4}}, 0, kGeneration, p1, p4, {{p1, false}, {p2, false}}},
        {"a page the visitor leaves", {{p1, p2}, {p2, p3}}, p2, kGeneration, p1, p2, {{p1, false}}},
        {"the visitor ends it", {}, 0, kGeneration, p5, CIDX_NO_PAGE, {{p5, false}}},
        // Another generation of the order: the leaf is not shown, and its
        // page was never read as a page.
        {"a leaf of another generation", {{p2, p3}}, 0, kGeneration + 1, p2, p3, {{p2, false}}},
        {"no generation", {{p1, p2}}, 0, 0, p1, p1, {}},
        {"off a page", {}, 0, kGeneration, p1 + 1, p1 + 1, {}},
        {"past the end", {}, 0, kGeneration, 8 * kPage, 8 * kPage, {}},
    };
    for (const Case &c : cases) {
        SCRIPT s;
        s.aNext = c.next;
        if (c.decline) s.ulDecline = c.decline;
        EXPECT_EQ(Run(&s, c.from, c.generation), c.returned) << c.what;
        EXPECT_EQ(s.vSeen, c.seen) << c.what;
    }
    // Pages are shown as the file holds them.
    SCRIPT s;
    s.aNext = {{p1, p2}, {p2, p5}};
    EXPECT_EQ(Run(&s, p1), CIDX_NO_PAGE);
    EXPECT_EQ(s.vFirstBytes, (std::vector<std::uint8_t>{Pattern(2)[0], Pattern(3)[0], Pattern(6)[0]}));
}

TEST_F(KeptDescent, AWriteThroughTheHandleEndsEveryKeptDescent)
{
    const std::vector<std::uint8_t> other = Pattern(99);
    ASSERT_TRUE(plat::WriteFileAtExact(file_, other.data(), kPage, 7 * kPage));
    SCRIPT s;
    s.aNext = {{kPage, 2 * kPage}, {2 * kPage, 3 * kPage}};
    EXPECT_EQ(Run(&s, kPage), kPage);
    EXPECT_TRUE(s.vSeen.empty());
}

TEST_F(KeptDescent, APageNamingItselfEndsTheHoldAndGoesOnTheReadingWay)
{
    SCRIPT s;
    s.aNext = {{kPage, kPage}};
    EXPECT_EQ(Run(&s, kPage), kPage);
    EXPECT_FALSE(s.vSeen.empty());
    EXPECT_LE(s.vSeen.size(), 64u);
}

// The same tree as an image in memory (every page read and decoded) and as
// a file whose store keeps pages and decoded leaves.
struct KeyCase {
    const char *name;
    bool binary;
    std::uint8_t ansi;
};
void PrintTo(const KeyCase &c, std::ostream *os) { *os << c.name; }

class KeptSearch : public ::testing::TestWithParam<KeyCase> {
protected:
    static constexpr std::uint32_t kKeyLength = 10;
    void SetUp() override
    {
        memory_ = std::make_unique<CIDX_MEMORY_STORE>(kPage, false);
        inMemory_.ucBinary = GetParam().binary;
        inMemory_.ucAnsi = GetParam().ansi;
        cidxtest::MakeOrder(memory_.get(), &inMemory_, kKeyLength);
        std::mt19937 rng(17);
        for (std::uint32_t r = 1; r <= 3000; ++r) Insert(inMemory_, RandomKey(rng), r);
        path_ = dir_.File("search.cdx");
        tabletest::WriteBytes(path_, memory_->vImage);
        ASSERT_TRUE(plat::CreateFile(path_, plat::kGenericRead | plat::kGenericWrite, 0, plat::kOpenExisting,
                                     plat::kFileAttributeNormal, file_));
        store_ = std::make_unique<CIDX_FILE_STORE>(&file_, kPage, false, path_);
        store_->KeepPages(&cs_);
        kept_ = inMemory_;
        kept_.pStore = store_.get();
        kept_.ullLeafGeneration = 1;
    }
    std::string RandomKey(std::mt19937 &rng)
    {
        // Few characters, upper and lower case (one weight table orders
        // them apart from the bytes), varied lengths: equal keys and long
        // shared prefixes.
        std::string k(kKeyLength, ' ');
        const std::uint32_t len = 1 + rng() % kKeyLength;
        for (std::uint32_t i = 0; i < len; ++i) k[i] = "AbBaz_0"[rng() % 7];
        return k;
    }
    void Insert(CIDX_ORDER &o, const std::string &k, std::uint32_t r)
    {
        bool bAdded = false;
        ASSERT_EQ(CidxInsertKey(&o, reinterpret_cast<const std::uint8_t *>(k.data()), r, 0, &bAdded), 0u);
        ASSERT_TRUE(bAdded);
    }
    struct Landing {
        std::uint32_t r = 0;
        bool exact = false;
        std::vector<std::uint32_t> path;
        bool operator==(const Landing &) const = default;
    };
    static Landing Search(CIDX_ORDER &o, const std::string &k, std::uint32_t cl, std::uint32_t recno, bool last)
    {
        Landing l;
        CIDX_PATH p;
        EXPECT_EQ(CidxSearch(&o, reinterpret_cast<const std::uint8_t *>(k.data()), cl, recno, last, &p, &l.r, &l.exact),
                  0u);
        for (std::int32_t i = 0; i <= p.sDepth; ++i) {
            l.path.push_back(p.ast[i].ulPage);
            l.path.push_back(p.ast[i].usIndex);
            l.path.push_back(p.ast[i].usCount);
        }
        return l;
    }
    // Random searches on both, each twice on the file (the second through
    // what the first kept); the second round reads no page from the file.
    void Compare(std::mt19937 &rng, int searches)
    {
        struct Probe {
            std::string key;
            std::uint32_t cl, recno;
            bool last;
        };
        std::vector<Probe> probes;
        for (int n = 0; n < searches; ++n)
            probes.push_back({RandomKey(rng), 1 + std::uint32_t(rng() % kKeyLength),
                              rng() % 3 == 0 ? 1 + std::uint32_t(rng() % 3200) : 0u, rng() % 4 == 0});
        for (int round = 0; round < 2; ++round) {
            const std::uint64_t ullReads = store_->ullReads.load();
            for (const Probe &p : probes) {
                const Landing want = Search(inMemory_, p.key, p.cl, p.recno, p.last);
                // The caller is told the record found before the search returns.
                std::vector<std::uint32_t> told;
                kept_.pfnRecordFound = [](void *pv, std::uint32_t r) {
                    static_cast<std::vector<std::uint32_t> *>(pv)->push_back(r);
                };
                kept_.pvRecordFound = &told;
                const Landing got = Search(kept_, p.key, p.cl, p.recno, p.last);
                kept_.pfnRecordFound = nullptr;
                ASSERT_EQ(got, want) << "round " << round << " key '" << p.key << "' over " << p.cl << " recno "
                                     << p.recno << (p.last ? " last" : "");
                if (!p.last) {
                    EXPECT_EQ(told, got.r ? std::vector<std::uint32_t>{got.r} : std::vector<std::uint32_t>{})
                        << p.key;
                }
            }
            if (round == 1) {
                EXPECT_EQ(store_->ullReads.load(), ullReads);
            }
        }
    }
    tabletest::TempDir dir_;
    std::string path_;
    plat::File file_;
    plat::CriticalSection cs_;
    std::unique_ptr<CIDX_MEMORY_STORE> memory_;
    std::unique_ptr<CIDX_FILE_STORE> store_;
    CIDX_ORDER inMemory_, kept_;
};

TEST_P(KeptSearch, LandsWhereReadingEveryPageLandsAlsoAfterWrites)
{
    std::mt19937 rng(5);
    Compare(rng, 400);
    // Keys added to both: the file's writes drop what its store kept, and
    // the next searches keep the new pages.
    for (int batch = 0; batch < 3; ++batch) {
        for (std::uint32_t n = 0; n < 300; ++n) {
            const std::string k = RandomKey(rng);
            const std::uint32_t r = 4000 + std::uint32_t(batch) * 300 + n;
            Insert(inMemory_, k, r);
            Insert(kept_, k, r);
        }
        ++kept_.ullLeafGeneration;
        Compare(rng, 200);
    }
}

INSTANTIATE_TEST_SUITE_P(Collations, KeptSearch,
                         ::testing::Values(KeyCase{"Binary", true, 0}, KeyCase{"Ansi", false, 1},
                                           KeyCase{"Oem", false, 0}),
                         [](const ::testing::TestParamInfo<KeyCase> &i) { return std::string(i.param.name); });

} // namespace
