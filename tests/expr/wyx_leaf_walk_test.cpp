// The key walk of filter scans that reads each leaf page once, against the
// walk that steps key by key: on random trees of every page layout (CDX,
// descending CDX, JXK, non-compact IDX) grown and shrunk through page
// splits and frees, with many equal keys, both walks from the same seek up
// to the same upper bound must meet the same keys and records in the same
// order. The bounds are taken from the first and last keys of leaves, so
// ranges begin and end on page borders, and from random prefixes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "index/compact_check.h"
#include "index/compact_format.h"
#include "index/compact_tree.h"
#include "index/idx_tree.h"
#include "platform/byteorder.h"

namespace {

struct WalkCase {
    const char *name;
    std::uint32_t pageSize;
    bool jxk;
    bool idx;   // non-compact 512-byte nodes
    std::uint32_t keyLength;
    bool descending;
    bool binary;
};
void PrintTo(const WalkCase &c, std::ostream *os) { *os << c.name; }
std::string Name(const ::testing::TestParamInfo<WalkCase> &i) { return i.param.name; }

using Met = std::vector<std::pair<std::string, std::uint32_t>>;

// A range's upper end as the scans compare it: above hi over hi's length,
// or equal to it when the bound is exclusive.
struct Upper {
    const CIDX_ORDER *o;
    std::string hi;   // empty: no bound
    bool incl;
    bool Past(const std::uint8_t *k) const
    {
        if (hi.empty()) return false;
        const int c = CidxCompare(*o, k, reinterpret_cast<const std::uint8_t *>(hi.data()), std::uint32_t(hi.size()));
        return c > 0 || (c == 0 && !incl);
    }
};

struct Collect {
    const Upper *up;
    std::uint32_t kl;
    Met *out;
    static bool Visit(void *pv, const std::uint8_t *k, std::uint32_t r)
    {
        Collect &c = *static_cast<Collect *>(pv);
        if (c.up->Past(k)) return false;
        c.out->emplace_back(std::string(reinterpret_cast<const char *>(k), c.kl), r);
        return true;
    }
};

class LeafWalk : public ::testing::TestWithParam<WalkCase> {
protected:
    void SetUp() override
    {
        const WalkCase &c = GetParam();
        store = std::make_unique<CIDX_MEMORY_STORE>(c.idx ? 512 : c.pageSize, c.jxk);
        order.bJxk = c.jxk;
        order.ucBinary = c.binary;
        order.ucDescending = c.descending;
        if (c.idx) {
            order.pStore = store.get();
            order.ulKeyLength = c.keyLength;
            order.ulFreeHead = CIDX_NO_PAGE;
            std::uint8_t h[512];
            IdxFormatHeader(512, order.ulKeyLength, 0, "KEY", "", h);
            store->vImage.assign(1024, 0);
            ASSERT_EQ(store->WritePage(0, h), 0u);
            order.ulRoot = 512;
            ASSERT_EQ(IdxWriteEmptyRoot(&order, 512), 0u);
        } else {
            cidxtest::MakeOrder(store.get(), &order, c.keyLength);
        }
    }

    bool Idx() const { return GetParam().idx; }

    std::string Key(std::mt19937 &rng) const
    {
        // Three letters over a short stem: long runs of equal keys that span leaves.
        std::string k(order.ulKeyLength, ' ');
        const std::uint32_t len = std::min<std::uint32_t>(order.ulKeyLength, 1 + rng() % 4);
        for (std::uint32_t i = 0; i < len; ++i) k[i] = "ABC"[rng() % 3];
        return k;
    }

    INTERNAL_ERROR Insert(const std::string &k, std::uint32_t r)
    {
        bool added = false;
        const auto *p = reinterpret_cast<const std::uint8_t *>(k.data());
        return Idx() ? IdxInsertKey(&order, p, r, &added) : CidxInsertKey(&order, p, r, 0, &added);
    }
    INTERNAL_ERROR Delete(const std::string &k, std::uint32_t r)
    {
        bool deleted = false;
        const auto *p = reinterpret_cast<const std::uint8_t *>(k.data());
        return Idx() ? IdxDeleteKey(&order, p, r, &deleted) : CidxDeleteKey(&order, p, r, &deleted);
    }

    // Positions as a scan does: the top, or the first key not below lo over lo's length.
    INTERNAL_ERROR Seek(const std::string &lo, CIDX_PATH *p, std::uint32_t *r)
    {
        bool exact = false;
        const auto *k = reinterpret_cast<const std::uint8_t *>(lo.data());
        const auto n = std::uint32_t(lo.size());
        if (Idx()) return lo.empty() ? IdxGoTop(&order, p, r) : IdxSeek(&order, k, n, p, r, &exact);
        return lo.empty() ? CidxGoTop(&order, p, r) : CidxSeek(&order, k, n, true, p, r, &exact);
    }

    std::string KeyAt(const CIDX_PATH &p)
    {
        std::vector<std::uint8_t> k(order.ulKeyLength);
        if (Idx()) {
            std::uint8_t n[IDX_NODE_SIZE];
            EXPECT_EQ(store->ReadPage(p.Leaf().ulPage, n), 0u);
            std::memcpy(k.data(), IdxNodeKey(n, p.Leaf().usIndex, order.ulKeyLength), order.ulKeyLength);
        } else {
            std::uint32_t r = 0;
            EXPECT_EQ(CidxPathKey(&order, p, k.data(), &r), 0u);
        }
        return std::string(k.begin(), k.end());
    }

    // Key by key: the key at the position, compared, then one step.
    Met StepWalk(const std::string &lo, const Upper &up, std::vector<std::string> *borders = nullptr)
    {
        Met out;
        CIDX_PATH p;
        std::uint32_t r = 0;
        EXPECT_EQ(Seek(lo, &p, &r), 0u);
        std::uint32_t page = CIDX_NO_PAGE;
        std::string last;
        while (r != 0 && out.size() < 200000) {
            const std::string k = KeyAt(p);
            if (up.Past(reinterpret_cast<const std::uint8_t *>(k.data()))) break;
            if (borders && p.Leaf().ulPage != page) {
                if (!last.empty()) borders->push_back(last);
                borders->push_back(k);
                page = p.Leaf().ulPage;
            }
            last = k;
            out.emplace_back(k, r);
            EXPECT_EQ(Idx() ? IdxNextKey(&order, &p, &r) : CidxNextKey(&order, &p, &r), 0u);
        }
        return out;
    }

    Met LeafPageWalk(const std::string &lo, const Upper &up)
    {
        Met out;
        CIDX_PATH p;
        std::uint32_t r = 0;
        EXPECT_EQ(Seek(lo, &p, &r), 0u);
        if (r == 0) return out;
        Collect c{&up, order.ulKeyLength, &out};
        const INTERNAL_ERROR e = Idx() ? IdxLeafWalk(&order, p.Leaf().ulPage, p.Leaf().usIndex, Collect::Visit, &c)
                                       : CidxLeafWalk(&order, p.Leaf().ulPage, p.Leaf().usIndex, Collect::Visit, &c);
        EXPECT_EQ(e, 0u);
        return out;
    }

    std::unique_ptr<CIDX_MEMORY_STORE> store;
    CIDX_ORDER order;
};

TEST_P(LeafWalk, MeetsTheKeysOfTheKeyByKeyWalk)
{
    std::mt19937 rng(991 + GetParam().keyLength + GetParam().pageSize);
    std::vector<std::pair<std::string, std::uint32_t>> held;
    std::uint32_t next = 1;
    std::size_t leaves = 0;
    for (int batch = 0; batch < 6; ++batch) {
        // Grow, then shrink in the later batches, so pages split and are freed.
        for (int n = 0; n < 400; ++n) {
            if (batch >= 4 && rng() % 2 && !held.empty()) {
                const std::size_t i = rng() % held.size();
                ASSERT_EQ(Delete(held[i].first, held[i].second), 0u);
                held[i] = held.back();
                held.pop_back();
            } else {
                const std::string k = Key(rng);
                ASSERT_EQ(Insert(k, next), 0u);
                held.emplace_back(k, next++);
            }
        }
        std::vector<std::string> borders;
        const Met all = StepWalk("", Upper{&order, "", true}, &borders);
        ASSERT_EQ(all.size(), held.size()) << "batch " << batch;
        ASSERT_EQ(LeafPageWalk("", Upper{&order, "", true}), all);
        leaves = std::max(leaves, borders.size() / 2);

        // Bounds: leaf borders (whole keys and prefixes of them), random prefixes.
        std::vector<std::string> bounds = borders;
        for (const std::string &b : borders) bounds.push_back(b.substr(0, 1 + rng() % 3));
        for (int i = 0; i < 20; ++i) bounds.push_back(Key(rng).substr(0, 1 + rng() % 4));
        for (int i = 0; i < 50; ++i) {
            const std::string lo = rng() % 6 ? bounds[rng() % bounds.size()] : std::string();
            const std::string hi = rng() % 6 ? bounds[rng() % bounds.size()] : std::string();
            const Upper up{&order, hi, rng() % 2 == 0};
            const Met a = StepWalk(lo, up), b = LeafPageWalk(lo, up);
            ASSERT_EQ(b, a) << "batch " << batch << " lo '" << lo << "' hi '" << hi << "' incl " << up.incl;
        }
    }
    EXPECT_GE(leaves, 8u) << "the trees should span many leaves";
}

const WalkCase kCases[] = {
    {"Cdx10", 512, false, false, 10, false, false},
    {"Cdx10Descending", 512, false, false, 10, true, false},
    {"Cdx4Binary", 512, false, false, 4, false, true},
    {"Cdx60", 512, false, false, 60, false, false},
    {"Jxk512Key20", 512, true, false, 20, false, true},
    {"Jxk1024Key40Descending", 1024, true, false, 40, true, true},
    {"Idx10", 512, false, true, 10, false, true},
    {"Idx40", 512, false, true, 40, false, false},
};

INSTANTIATE_TEST_SUITE_P(Kinds, LeafWalk, ::testing::ValuesIn(kCases), Name);

// A right link that leads back into the chain is corruption, not an endless walk.
TEST(LeafWalkDamage, ALinkCycleEndsTheWalkWithAnError)
{
    CIDX_MEMORY_STORE store(512, false);
    CIDX_ORDER order;
    order.ucBinary = 1;
    cidxtest::MakeOrder(&store, &order, 8);
    for (std::uint32_t r = 1; r <= 400; ++r) {
        char k[9];
        std::snprintf(k, sizeof k, "%08u", r);
        bool added = false;
        ASSERT_EQ(CidxInsertKey(&order, reinterpret_cast<const std::uint8_t *>(k), r, 0, &added), 0u);
    }
    CIDX_PATH p;
    std::uint32_t r = 0;
    ASSERT_EQ(CidxGoTop(&order, &p, &r), 0u);
    const std::uint32_t first = p.Leaf().ulPage;
    std::vector<std::uint8_t> page(512);
    ASSERT_EQ(CidxReadRaw(&order, first, page.data()), 0u);
    const std::uint32_t second = plat::GetU32(page.data() + CIDX_OFS_RIGHT);
    ASSERT_NE(second, CIDX_NO_PAGE);
    // The second leaf points back to the first, whose left link is made to match.
    ASSERT_EQ(CidxReadRaw(&order, second, page.data()), 0u);
    plat::PutU32(page.data() + CIDX_OFS_RIGHT, first);
    ASSERT_EQ(store.WritePage(second, page.data()), 0u);
    ASSERT_EQ(CidxReadRaw(&order, first, page.data()), 0u);
    plat::PutU32(page.data() + CIDX_OFS_LEFT, second);
    ASSERT_EQ(store.WritePage(first, page.data()), 0u);
    CidxDropCache(&order);
    std::uint64_t visits = 0;
    auto count = [](void *pv, const std::uint8_t *, std::uint32_t) {
        ++*static_cast<std::uint64_t *>(pv);
        return true;
    };
    EXPECT_NE(CidxLeafWalk(&order, first, 0, count, &visits), 0u);
    EXPECT_LT(visits, 400u * 1000);
}

} // namespace
