// The non-compact IDX B-tree against an ordered model (equal keys in the
// order they were added), with a structure checker after every batch.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "index/compact_format.h"
#include "index/compact_leaf.h"
#include "index/idx_tree.h"
#include "platform/byteorder.h"

namespace {

struct IdxEntry {
    // Holds the full key length, padding blanks included.
    std::string key;
    std::uint32_t recno;
};

// Walks every node; "" when sound.
std::string CheckIdx(CIDX_ORDER *o, std::vector<IdxEntry> *out)
{
    out->clear();
    // For each depth, the pages in the order visited, left to right, each with its left and right
    // link. The links can only be checked once the walk is over and every neighbour is known.
    std::map<int, std::vector<std::pair<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>>>> levels;
    int leafDepth = -1;
    const std::uint32_t kl = o->ulKeyLength;
    // Returns an error text, or "" after setting *high to the highest key of the subtree, which
    // the caller compares with its own key for that child. An empty root leaves *high untouched.
    std::function<std::string(std::uint32_t, int, bool, std::string *)> walk =
        [&](std::uint32_t pos, int depth, bool root, std::string *high) -> std::string {
        // Ends the recursion if child pointers form a loop.
        if (depth > 30) return "too deep";
        std::uint8_t v[512];
        if (o->pStore->ReadPage(pos, v)) return "unreadable";
        // Node layout as read here: attributes at offset 0, key count at 2, left link at 4, right
        // link at 8. Attribute bit 1 marks the root and bit 2 a leaf, so a tree of one page has
        // both set.
        const std::uint16_t attr = plat::GetU16(v);
        if (((attr & 1) != 0) != root) return "root attribute";
        levels[depth].push_back({pos, {plat::GetU32(v + 4), plat::GetU32(v + 8)}});
        const std::uint32_t n = plat::GetU16(v + 2);
        // Must come before any key is read, because a bad count would lead the loops below past
        // the end of v.
        if (n > IdxNodeCapacity(kl)) return "count past capacity";
        if (n == 0 && !root) return "empty node below the root";
        if (attr & 2) {
            if (leafDepth >= 0 && leafDepth != depth) return "leaves at different depths";
            leafDepth = depth;
            // Leaves are reached left to right, so out collects the entries in index order.
            for (std::uint32_t i = 0; i < n; ++i)
                out->push_back({std::string(reinterpret_cast<const char *>(IdxNodeKey(v, i, kl)), kl), IdxNodePointer(v, i, kl)});
            if (n) *high = out->back().key;
            return "";
        }
        for (std::uint32_t i = 0; i < n; ++i) {
            std::string ch;
            std::string e = walk(IdxNodePointer(v, i, kl), depth + 1, false, &ch);
            if (!e.empty()) return e;
            if (std::string(reinterpret_cast<const char *>(IdxNodeKey(v, i, kl)), kl) != ch)
                return "interior key is not the child's highest";
            *high = ch;
        }
        return "";
    };
    std::string high;
    std::string err = walk(o->ulRoot, 0, true, &high);
    if (!err.empty()) return err;
    // The outermost pages of a level must link to CIDX_NO_PAGE. If a level was visited as 1024,
    // 2048, 1536, page 2048 needs left link 1024 and right link 1536; page numbers need not rise.
    for (auto &[d, pages] : levels)
        for (std::size_t j = 0; j < pages.size(); ++j) {
            if (pages[j].second.first != (j ? pages[j - 1].first : CIDX_NO_PAGE)) return "left link";
            if (pages[j].second.second != (j + 1 < pages.size() ? pages[j + 1].first : CIDX_NO_PAGE)) return "right link";
        }
    // Equal neighbours pass, since only a falling key is an error. The order of records under
    // equal keys is left to the caller's comparison with the model.
    for (std::size_t i = 1; i < out->size(); ++i)
        if (CidxCompare(*o, reinterpret_cast<const std::uint8_t *>((*out)[i - 1].key.data()),
                        reinterpret_cast<const std::uint8_t *>((*out)[i].key.data()), kl) > 0)
            return "keys out of order";
    return "";
}

struct IdxCase {
    const char *name;
    std::uint32_t keyLength;
    std::uint8_t options;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
// struct's raw bytes.
void PrintTo(const IdxCase &c, std::ostream *os) { *os << c.name; }


class IdxModel : public ::testing::TestWithParam<IdxCase> {
protected:
    void SetUp() override
    {
        order.pStore = &store;
        order.ucBinary = 1;
        order.ulKeyLength = GetParam().keyLength;
        // The options go both into the header page and into the order object, so the two agree
        // from the start.
        order.ulFlags = GetParam().options;
        order.ulFreeHead = CIDX_NO_PAGE;
        std::uint8_t h[512];
        IdxFormatHeader(512, order.ulKeyLength, GetParam().options, "KEY", "", h);
        store.WritePage(0, h);
        order.ulRoot = 512;
        ASSERT_EQ(IdxWriteEmptyRoot(&order, 512), 0u);
    }
    std::string Key(std::mt19937 &rng)
    {
        // A random number of letters from A to C, then blanks. At key length 1 only four keys
        // exist and the blank one comes up half the time, so duplicates abound; long keys seldom
        // repeat.
        std::string k(order.ulKeyLength, ' ');
        const std::uint32_t len = rng() % (order.ulKeyLength + 1);
        for (std::uint32_t i = 0; i < len; ++i) k[i] = "ABC"[rng() % 3];
        return k;
    }
    CIDX_MEMORY_STORE store{512, false};
    CIDX_ORDER order;
};

TEST_P(IdxModel, RandomInsertDeleteMatchTheModel)
{
    // A fixed seed per key length makes a failure repeatable.
    std::mt19937 rng(77 + GetParam().keyLength);
    std::multimap<std::string, std::uint32_t> model;
    const bool unique = GetParam().options & CIDX_OPT_UNIQUE;
    std::uint32_t next = 1;
    for (int b = 0; b < 10; ++b) {
        for (int n = 0; n < 150; ++n) {
            // The first five batches delete about one time in four and grow the tree; the last
            // five delete about two times in three and shrink it, so both directions of
            // restructuring are exercised. With an empty model a delete turns into an insert.
            const bool del = b >= 5 ? rng() % 3 != 0 : rng() % 4 == 0;
            if (del && !model.empty()) {
                auto it = model.begin();
                std::advance(it, rng() % model.size());
                bool deleted = false;
                // The record number picks one entry among equal keys; removing a different one
                // would show up in the comparison after the batch.
                ASSERT_EQ(IdxDeleteKey(&order, reinterpret_cast<const std::uint8_t *>(it->first.data()), it->second, &deleted), 0u);
                ASSERT_TRUE(deleted);
                model.erase(it);
            } else {
                const std::string k = Key(rng);
                bool added = false;
                ASSERT_EQ(IdxInsertKey(&order, reinterpret_cast<const std::uint8_t *>(k.data()), next, &added), 0u);
                // A duplicate in a unique order is no error: the call still returns 0 and only
                // added tells that nothing was stored.
                EXPECT_EQ(added, !(unique && model.count(k)));
                if (added) model.emplace(k, next);
                // Advances after a refused insert too, so no record number is ever used twice.
                ++next;
            }
        }
        std::vector<IdxEntry> walked;
        ASSERT_EQ(CheckIdx(&order, &walked), "") << "batch " << b;
        ASSERT_EQ(walked.size(), model.size());
        std::size_t i = 0;
        for (const auto &[k, r] : model) {
            ASSERT_EQ(walked[i].key, k);
            ASSERT_EQ(walked[i].recno, r) << i;
            ++i;
        }
        // Backward walk, seeks and skips from located positions.
        CIDX_PATH p;
        std::uint32_t r = 0;
        ASSERT_EQ(IdxGoBottom(&order, &p, &r), 0u);
        // r is compared before each step back, so the last IdxPrevKey runs off the front and must
        // still return 0.
        for (auto it = model.rbegin(); it != model.rend(); ++it) {
            ASSERT_EQ(r, it->second);
            ASSERT_EQ(IdxPrevKey(&order, &p, &r), 0u);
        }
        for (int s = 0; s < 10; ++s) {
            const std::string k = Key(rng);
            // Only the first cl bytes count, so seeks with partial keys are covered as well.
            const std::uint32_t cl = 1 + rng() % order.ulKeyLength;
            bool exact;
            ASSERT_EQ(IdxSeek(&order, reinterpret_cast<const std::uint8_t *>(k.data()), cl, &p, &r, &exact), 0u);
            // want is the first entry not below the sought prefix, last the final entry not above
            // it. For entries A, B, B, C and a sought B they are the first and second B; with only
            // A and C they are C and A. Where there is none, record 0 is expected.
            const IdxEntry *want = nullptr, *last = nullptr;
            for (const IdxEntry &e : walked) {
                const int c = std::memcmp(e.key.data(), k.data(), cl);
                if (!want && c >= 0) want = &e;
                if (c <= 0) last = &e;
            }
            EXPECT_EQ(r, want ? want->recno : 0u);
            ASSERT_EQ(IdxSeekLast(&order, reinterpret_cast<const std::uint8_t *>(k.data()), cl, &p, &r), 0u);
            EXPECT_EQ(r, last ? last->recno : 0u);
        }
        if (!walked.empty()) {
            const std::size_t at = rng() % walked.size();
            std::uint32_t out = 0;
            // p still holds the position of the last seek, but the skip must start from the key
            // and record passed in. With 5 entries, at = 2 expects walked[4], and at = 3 runs past
            // the end and expects 0.
            ASSERT_EQ(IdxSkip(&order, &p, false, reinterpret_cast<const std::uint8_t *>(walked[at].key.data()),
                              walked[at].recno, 2, &out),
                      0u);
            EXPECT_EQ(out, at + 2 < walked.size() ? walked[at + 2].recno : 0u);
        }
    }
    ASSERT_EQ(IdxWriteHeader(&order), 0u);
    std::uint8_t h[512];
    ASSERT_EQ(store.ReadPage(0, h), 0u);
    // The end-of-file field must match the size the image has reached after all page allocations.
    EXPECT_EQ(plat::GetU32(h + IDX_HOFS_EOF), store.vImage.size());
    IDX_HEADER_INFO info;
    EXPECT_EQ(IdxCheckHeader(h, store.vImage.size(), &info), 0u);
}

// The lengths vary how many keys share a 512-byte page: at 240 bytes no more than two can fit,
// which forces splits early and a deep tree.
INSTANTIATE_TEST_SUITE_P(Lengths, IdxModel,
                         ::testing::Values(IdxCase{"Key1", 1, 0}, IdxCase{"Key10", 10, 0},
                                           IdxCase{"Key10Unique", 10, CIDX_OPT_UNIQUE}, IdxCase{"Key100", 100, 0},
                                           IdxCase{"Key240", 240, 0}),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(IdxEdges, ManyEqualKeysAcrossLeavesAreLocatedByTheForwardScan)
{
    CIDX_MEMORY_STORE store(512, false);
    CIDX_ORDER o;
    o.pStore = &store;
    o.ucBinary = 1;
    o.ulKeyLength = 10;
    o.ulFreeHead = CIDX_NO_PAGE;
    std::uint8_t h[512];
    IdxFormatHeader(512, 10, 0, "K", "", h);
    store.WritePage(0, h);
    o.ulRoot = 512;
    ASSERT_EQ(IdxWriteEmptyRoot(&o, 512), 0u);
    const std::string same = "SAMESAME  ";
    // 101 keys of 10 bytes need 1010 bytes, so they cannot fit in one 512-byte page and the equal
    // keys spread over several leaves.
    for (std::uint32_t r = 1; r <= 101; ++r) {
        bool added;
        ASSERT_EQ(IdxInsertKey(&o, reinterpret_cast<const std::uint8_t *>(same.data()), r, &added), 0u);
    }
    CIDX_PATH p;
    std::uint32_t out = 0;
    // The key alone cannot single out record 90, so the equal keys have to be scanned for it
    // before stepping one on.
    ASSERT_EQ(IdxSkip(&o, &p, false, reinterpret_cast<const std::uint8_t *>(same.data()), 90, 1, &out), 0u);
    EXPECT_EQ(out, 91u);   // equal keys stay in insertion order
    EXPECT_GE(p.sDepth, 1);
    // The custom rule: same key and record twice is refused, another record is not.
    o.ulFlags = CIDX_OPT_CUSTOM;
    bool added = false;
    EXPECT_EQ(IdxInsertKey(&o, reinterpret_cast<const std::uint8_t *>(same.data()), 50, &added), CIDX_ERR_CUSTOM_KEY);
    EXPECT_EQ(IdxInsertKey(&o, reinterpret_cast<const std::uint8_t *>(same.data()), 500, &added), 0u);
    EXPECT_TRUE(added);
    std::vector<IdxEntry> all;
    EXPECT_EQ(CheckIdx(&o, &all), "");
    // 101 plus the accepted record 500; the refused pair must have left no entry behind.
    EXPECT_EQ(all.size(), 102u);
}

} // namespace
