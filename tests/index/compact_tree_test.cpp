// The compact B+tree against an ordered model: random inserts, deletes and
// replacements per kind, page size, key length and direction, with the
// structure checker after every batch; then the edge cases of splits,
// widening, unique and custom orders.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "compact_check.h"
#include "index/compact_format.h"
#include "index/compact_tree.h"
#include "platform/byteorder.h"
#include "table/charset.h"

using cidxtest::Checker;
using cidxtest::Entry;
using cidxtest::MakeOrder;

namespace {

// One row of the parameter table. The fixture turns the fields into the store's page format and
// the order's settings, so a new kind of order needs only a new row.
struct TreeCase {
    const char *name;
    std::uint32_t pageSize;
    bool jxk;
    std::uint32_t keyLength;
    bool descending;
    bool binary;
    bool forOrder;
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure messages
// instead of a dump of its bytes.
void PrintTo(const TreeCase &c, std::ostream *os) { *os << c.name; }


// The returned string becomes the suffix of the test name, so each row needs a unique name made of
// letters, digits or underscores.
std::string Name(const ::testing::TestParamInfo<TreeCase> &i) { return i.param.name; }

class CompactModel : public ::testing::TestWithParam<TreeCase> {
protected:
    void SetUp() override
    {
        const TreeCase &c = GetParam();
        // The store has to exist before MakeOrder, which gets a raw pointer to it. Because order
        // is declared after store, it is destroyed first and the pointer does not outlive its
        // target during teardown.
        store = std::make_unique<CIDX_MEMORY_STORE>(c.pageSize, c.jxk);
        order.bJxk = c.jxk;
        order.ucBinary = c.binary;
        order.ucDescending = c.descending;
        order.ulFlags = c.forOrder ? CIDX_OPT_FOR : 0;
        MakeOrder(store.get(), &order, c.keyLength);
    }

    // Orders the model by the whole key, then by record number, so equal keys under different
    // records are distinct entries: ("AB", 2) comes before ("AB", 7). It keeps a pointer to the
    // order, whose comparison settings must stay the same for as long as a set uses it.
    struct Less {
        const CIDX_ORDER *o;
        bool operator()(const Entry &a, const Entry &b) const
        {
            const int c = CidxCompare(*o, reinterpret_cast<const std::uint8_t *>(a.key.data()),
                                      reinterpret_cast<const std::uint8_t *>(b.key.data()), o->ulKeyLength);
            return c < 0 || (c == 0 && a.recno < b.recno);
        }
    };

    // Builds a key of exactly ulKeyLength characters, starting from all blanks, so the tree calls
    // can read the full length from data(). A drawn length of 0 leaves a wholly blank key, which
    // is a valid entry.
    std::string RandomKey(std::mt19937 &rng)
    {
        const std::uint32_t kl = order.ulKeyLength;
        std::string k(kl, ' ');
        // Few letters and varied lengths: long shared prefixes, trailing pads
        // and equal keys, which are what the compression has to get right.
        std::uint32_t len = std::uniform_int_distribution<std::uint32_t>(0, kl)(rng);
        // Keys longer than 20 draw from "ABC" only, while shorter ones use all six characters.
        // These include the blank, so a short key can also have pads in its middle.
        for (std::uint32_t i = 0; i < len; ++i) k[i] = "ABCab "[rng() % (kl > 20 ? 3 : 6)];
        if (GetParam().pageSize >= 4096) {
            // Big pages: long keys with little to compress, or all fits one leaf.
            len = kl - rng() % 4;
            // Only the second half is overwritten: with a key length of 64, len falls in 61 to 64
            // and positions 32 up to len - 1 get random letters, while the first half keeps its
            // shared prefixes.
            for (std::uint32_t i = kl / 2; i < len; ++i) k[i] = char('A' + rng() % 26);
        }
        // One digit within the used part keeps long three-letter keys from being too uniform. The
        // test on len also avoids a remainder by zero when the key is all blanks.
        if (kl > 30 && len > 0) k[rng() % len] = char('0' + rng() % 10);
        return k;
    }

    // Never returns 0, because the tree calls report record 0 when there is no key. About six
    // draws in eight stay within 1 to 5000, so pages usually start narrow and are widened later by
    // an occasional large number.
    std::uint32_t RandomRecno(std::mt19937 &rng)
    {
        switch (rng() % 8) {
        case 0: return 65536 + rng() % 200000;                       // widens 16-bit pages
        case 1: return 0x01000000u + rng() % 0x7F000000u;             // needs 32 bits
        default: return 1 + rng() % 5000;
        }
    }

    // Compares the tree with the model in steps that build on each other: structure and contents
    // first, then the leaf chain, seeks and one skip. It draws from the caller's generator, so
    // changing the number of draws here also changes the operations of later batches.
    void Verify(const std::set<Entry, Less> &model, std::mt19937 &rng)
    {
        std::vector<Entry> walked;
        Checker chk(&order);
        const std::string err = chk.Run(&walked);
        ASSERT_EQ(err, "");
        // Equal sizes must be established first, since the loop below indexes walked by the
        // model's position.
        ASSERT_EQ(walked.size(), model.size());
        std::size_t i = 0;
        for (const Entry &e : model) {
            ASSERT_EQ(walked[i].key, e.key) << i;
            ASSERT_EQ(walked[i].recno, e.recno) << i;
            ++i;
        }
        // Forward and backward along the leaf chain.
        CIDX_PATH p;
        std::uint32_t r = 0;
        ASSERT_EQ(CidxGoTop(&order, &p, &r), 0u);
        for (const Entry &e : model) {
            ASSERT_EQ(r, e.recno);
            // The step after the last entry must succeed too and set r to 0, which is checked
            // after the loop. With an empty model the loop does not run, and that 0 has to come
            // from CidxGoTop itself.
            ASSERT_EQ(CidxNextKey(&order, &p, &r), 0u);
        }
        EXPECT_EQ(r, 0u);
        ASSERT_EQ(CidxGoBottom(&order, &p, &r), 0u);
        for (auto it = model.rbegin(); it != model.rend(); ++it) {
            ASSERT_EQ(r, it->recno);
            ASSERT_EQ(CidxPrevKey(&order, &p, &r), 0u);
        }
        EXPECT_EQ(r, 0u);
        // Seeks on random keys and compare lengths.
        for (int n = 0; n < 20; ++n) {
            const std::string k = RandomKey(rng);
            // The compare length runs from 1 to the full key length. With a short one, several
            // different keys can match the probe, which is where the first and the last match
            // differ.
            const std::uint32_t cl = 1 + rng() % order.ulKeyLength;
            auto cmp = [&](const Entry &e) {
                return CidxCompare(order, reinterpret_cast<const std::uint8_t *>(e.key.data()),
                                   reinterpret_cast<const std::uint8_t *>(k.data()), cl);
            };
            // A plain scan finds both expected answers. For keys A, B, B, D and probe B, they are
            // the first and the second B; for probe C they are D and the second B. A null pointer
            // means no such entry, and the tree must then report record 0.
            const Entry *firstNotBelow = nullptr, *lastNotAbove = nullptr;
            for (const Entry &e : model) {
                if (!firstNotBelow && cmp(e) >= 0) firstNotBelow = &e;
                if (cmp(e) <= 0) lastNotAbove = &e;
            }
            bool exact = false;
            ASSERT_EQ(CidxSeek(&order, reinterpret_cast<const std::uint8_t *>(k.data()), cl, true, &p, &r, &exact), 0u);
            EXPECT_EQ(r, firstNotBelow ? firstNotBelow->recno : 0u);
            // A seek that lands on a higher key still returns that key's record, so exact is the
            // only sign of whether the probe itself was found.
            EXPECT_EQ(exact, firstNotBelow && cmp(*firstNotBelow) == 0);
            if (order.ucDescending) {
                ASSERT_EQ(CidxSeek(&order, reinterpret_cast<const std::uint8_t *>(k.data()), cl, false, &p, &r, &exact), 0u);
                EXPECT_EQ(r, lastNotAbove ? lastNotAbove->recno : 0u);
                EXPECT_EQ(exact, lastNotAbove && cmp(*lastNotAbove) == 0);
            }
            ASSERT_EQ(CidxSeekLast(&order, reinterpret_cast<const std::uint8_t *>(k.data()), cl, &p, &r), 0u);
            if (!order.ucDescending) {
                EXPECT_EQ(r, lastNotAbove ? lastNotAbove->recno : (model.empty() ? 0u : 0u));
            } else {
                // Read downward, the last key not beyond the key is the
                // lowest one not below it, present or not.
                EXPECT_EQ(r, firstNotBelow ? firstNotBelow->recno : 0u);
            }
        }
        // A skip from a random entry, with the path searched again.
        if (!model.empty()) {
            // Steps run from -3 to 3, where 0 must return the starting record itself.
            auto it = model.begin();
            std::advance(it, rng() % model.size());
            const int steps = int(rng() % 7) - 3;
            std::uint32_t out = 0;
            ASSERT_EQ(CidxSkip(&order, &p, false, reinterpret_cast<const std::uint8_t *>(it->key.data()), it->recno,
                               steps, &out),
                      0u);
            auto jt = it;
            bool past = false;
            // Stops as soon as either end is passed, because moving a set iterator beyond end() or
            // before begin() is undefined. With two entries, a start on the first and 3 steps, the
            // second step reaches end() and the expected result is 0.
            for (int s = 0; s < std::abs(steps) && !past; ++s) {
                if (steps > 0) { ++jt; past = jt == model.end(); }
                else if (jt == model.begin()) past = true;
                else --jt;
            }
            EXPECT_EQ(out, past ? 0u : jt->recno);
        }
    }

    std::unique_ptr<CIDX_MEMORY_STORE> store;
    CIDX_ORDER order;
};

TEST_P(CompactModel, RandomInsertDeleteReplaceMatchTheModel)
{
    // The seed depends only on the row, so a failure can be repeated. Rows with the same key
    // length and page size, such as Cdx10 and Cdx10Desc, start from the same seed, 1756.
    std::mt19937 rng(1234 + GetParam().keyLength + GetParam().pageSize);
    std::set<Entry, Less> model(Less{&order});
    int maxDepth = 0;
    const int batches = 12, perBatch = GetParam().keyLength > 1000 ? 40 : 120;
    for (int b = 0; b < batches; ++b) {
        // Grow in the first half, shrink to empty at the end.
        const int growth = b < batches / 2 ? 3 : (b == batches - 1 ? -100 : 1);
        for (int n = 0; n < perBatch; ++n) {
            const int op = int(rng() % 4);
            // In batches 0 to 5 one operation in four deletes and two insert; in batches 6 to 10
            // two delete and one inserts; the last batch only deletes. Replacements take the
            // remaining quarter and leave the count unchanged.
            if (growth == -100 || (op == 0 && !model.empty()) || (growth == 1 && op == 1 && !model.empty())) {
                if (model.empty()) break;
                auto it = model.begin();
                std::advance(it, rng() % model.size());
                bool deleted = false;
                ASSERT_EQ(CidxDeleteKey(&order, reinterpret_cast<const std::uint8_t *>(it->key.data()), it->recno,
                                        &deleted),
                          0u);
                ASSERT_TRUE(deleted);
                // The model entry is erased only after the tree call, which reads the key through
                // the iterator.
                model.erase(it);
            } else if (op == 2 && !model.empty()) {
                // Replace: the record keeps its number, its key changes.
                auto it = model.begin();
                std::advance(it, rng() % model.size());
                Entry ne{RandomKey(rng), it->recno};
                // Covers a new key equal to the old one as well as an entry already held. The test
                // comes before the delete, so skipping leaves tree and model in step.
                if (model.count(ne)) continue;
                bool flag = false;
                ASSERT_EQ(CidxDeleteKey(&order, reinterpret_cast<const std::uint8_t *>(it->key.data()), it->recno, &flag), 0u);
                ASSERT_TRUE(flag);
                model.erase(it);
                ASSERT_EQ(CidxInsertKey(&order, reinterpret_cast<const std::uint8_t *>(ne.key.data()), ne.recno, 0, &flag), 0u);
                ASSERT_TRUE(flag);
                model.insert(ne);
            } else {
                Entry e{RandomKey(rng), RandomRecno(rng)};
                if (model.count(e)) continue;
                bool added = false;
                ASSERT_EQ(CidxInsertKey(&order, reinterpret_cast<const std::uint8_t *>(e.key.data()), e.recno, 0, &added), 0u);
                ASSERT_TRUE(added);
                model.insert(e);
            }
        }
        // A key that is not there is not deleted.
        bool deleted = true;
        const std::string absent = RandomKey(rng);
        // RandomRecno can reach 999999999, as its widest range ends at 0x7FFFFFFF, so the model is
        // asked before the pair is taken as absent.
        if (!model.count(Entry{absent, 999999999u})) {
            ASSERT_EQ(CidxDeleteKey(&order, reinterpret_cast<const std::uint8_t *>(absent.data()), 999999999u, &deleted), 0u);
            // The flag started as true, so this also proves that the call wrote it.
            EXPECT_FALSE(deleted);
        }
        // A failed ASSERT inside Verify only returns from Verify. The wrapper ends the test at the
        // first bad batch, before more operations run on a broken tree.
        ASSERT_NO_FATAL_FAILURE(Verify(model, rng)) << "batch " << b;
        CIDX_PATH p;
        std::uint32_t r;
        ASSERT_EQ(CidxGoTop(&order, &p, &r), 0u);
        // Taken after each batch because the last one empties the tree and leaves a depth of -1;
        // the maximum keeps the peak.
        maxDepth = std::max<int>(maxDepth, p.sDepth);
    }
    EXPECT_GE(maxDepth, 1) << "the tree never grew past its root";
    // Holds only if at most perBatch entries are left before the last batch. With 120 operations,
    // six batches gain about 30 each and five lose about 30 each, which leaves roughly 30.
    // Changing the mix or the batch counts has to keep this margin.
    EXPECT_TRUE(model.empty());
    std::uint32_t r = 1;
    CIDX_PATH p;
    ASSERT_EQ(CidxGoTop(&order, &p, &r), 0u);
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(p.sDepth, -1);
}

TEST_P(CompactModel, AscendingLoadFillsPages)
{
    // Keys appended in order leave every page but the last full (append mode).
    const std::uint32_t kl = GetParam().keyLength;
    const int count = kl > 1000 ? 60 : 600;
    for (int i = 0; i < count; ++i) {
        char buf[32];
        // Makes nine characters, which are then padded or cut to the key length. At length 1 every
        // key is just "K", and the rising record number alone keeps the load ascending.
        std::snprintf(buf, sizeof buf, "K%08d", i);
        std::string k(buf);
        k.resize(kl, ' ');
        if (kl < k.size()) k.resize(kl);
        // Fills the tail with letters that vary by key and position, as a blank tail would
        // compress away and the load might not leave the first page. For i = 1 and j = 9 the sum
        // is 124, remainder 20, letter U. The first nine characters stay untouched and keep the
        // order.
        if (GetParam().pageSize >= 4096)
            for (std::uint32_t j = 9; j < kl; ++j) k[j] = char('A' + (i * 7 + j * 13) % 26);
        bool added = false;
        ASSERT_EQ(CidxInsertKey(&order, reinterpret_cast<const std::uint8_t *>(k.data()), std::uint32_t(i + 1), 0, &added), 0u);
    }
    std::vector<Entry> walked;
    Checker chk(&order);
    ASSERT_EQ(chk.Run(&walked), "");
    EXPECT_EQ(walked.size(), std::size_t(count));
    // Every leaf but the last is full: it could not take one more key.
    CIDX_PATH p;
    std::uint32_t r;
    ASSERT_EQ(CidxGoTop(&order, &p, &r), 0u);
    // With a single leaf the loop below would end at once and check nothing.
    ASSERT_GE(p.sDepth, 1);
    for (;;) {
        std::vector<std::uint8_t> v(GetParam().pageSize);
        ASSERT_EQ(CidxReadRaw(&order, p.Leaf().ulPage, v.data()), 0u);
        // The link at offset 8 names the next leaf; the last leaf has none and is allowed to have
        // room left.
        if (plat::GetU32(v.data() + 8) == CIDX_NO_PAGE) break;
        const std::uint32_t freeBytes = plat::GetU16(v.data() + CIDX_OFS_FREE);
        // The bound is the cost of one more entry with nothing compressed: with 3 entry bytes and
        // a key length of 10, fewer than 13 bytes may be free.
        EXPECT_LT(freeBytes, v[CIDX_OFS_ENTRY_BYTES] + kl) << "leaf " << p.Leaf().ulPage;
        const std::uint32_t n = plat::GetU16(v.data() + 2);
        // As many steps as the leaf has keys move the path from its first key to the first key of
        // the next leaf.
        for (std::uint32_t i = 0; i < n; ++i) ASSERT_EQ(CidxNextKey(&order, &p, &r), 0u);
    }
}

// Both tests expect the tree to grow beyond one page, so a new row with short keys on a large page
// may need more keys than the loops insert.
const TreeCase kCases[] = {
    {"Cdx10", 512, false, 10, false, false, false},
    {"Cdx10Desc", 512, false, 10, true, false, false},
    {"Cdx1Binary", 512, false, 1, false, true, false},
    {"Cdx8For", 512, false, 8, false, true, true},
    {"Cdx100", 512, false, 100, false, false, false},
    {"Cdx240", 512, false, 240, false, true, false},
    {"Cdx240DescFor", 512, false, 240, true, false, true},
    {"Jxk512Key20", 512, true, 20, false, true, false},
    {"Jxk512Key242", 512, true, 242, false, true, false},
    {"Jxk1024Key496", 1024, true, 496, true, true, false},
    {"Jxk8192Key64", 8192, true, 64, false, true, false},
    {"Jxk8192Key4082", 8192, true, 4082, false, true, false},
};

INSTANTIATE_TEST_SUITE_P(Kinds, CompactModel, ::testing::ValuesIn(kCases), Name);

// ---- edge cases on a small CDX order ----

class CompactEdges : public ::testing::Test {
protected:
    void SetUp() override
    {
        store = std::make_unique<CIDX_MEMORY_STORE>(512, false);
        order.ucBinary = 1;
        MakeOrder(store.get(), &order, 10);
    }
    // Pads or cuts to the order's key length of 10. CidxInsertKey gets only a pointer, so a
    // shorter string would be read past its end.
    std::string K(const char *s)
    {
        std::string k(s);
        k.resize(10, ' ');
        return k;
    }
    INTERNAL_ERROR Add(const std::string &k, std::uint32_t r, bool *added = nullptr)
    {
        bool a = false;
        INTERNAL_ERROR e = CidxInsertKey(&order, reinterpret_cast<const std::uint8_t *>(k.data()), r, 0, &a);
        if (added) *added = a;
        return e;
    }
    // Returns a copy of the page as it is now; after a later insert or delete the page has to be
    // read again.
    std::vector<std::uint8_t> Page(std::uint32_t pos)
    {
        std::vector<std::uint8_t> v(512);
        CidxReadRaw(&order, pos, v.data());
        return v;
    }
    std::unique_ptr<CIDX_MEMORY_STORE> store;
    CIDX_ORDER order;
};

TEST_F(CompactEdges, FirstInsertLaysOutTheEmptyRootAndDeleteEmptiesItAgain)
{
    ASSERT_EQ(Add(K("ABC"), 7), 0u);
    std::vector<std::uint8_t> root = Page(order.ulRoot);
    // The value 3 combines the root bit with the leaf bit. Once the root has split, only 1
    // remains, as the split test below shows.
    EXPECT_EQ(plat::GetU16(root.data()), 3);
    EXPECT_EQ(plat::GetU16(root.data() + 2), 1);
    EXPECT_EQ(root[CIDX_OFS_ENTRY_BYTES], 3);
    bool deleted = false;
    ASSERT_EQ(CidxDeleteKey(&order, reinterpret_cast<const std::uint8_t *>(K("ABC").data()), 7, &deleted), 0u);
    EXPECT_TRUE(deleted);
    root = Page(order.ulRoot);
    EXPECT_EQ(plat::GetU16(root.data()), 3);
    // Deleting the last key leaves the root in place as an empty leaf, so the order still has a
    // valid page to start from.
    EXPECT_EQ(plat::GetU16(root.data() + 2), 0);
    CIDX_PATH p;
    std::uint32_t r = 1;
    ASSERT_EQ(CidxGoTop(&order, &p, &r), 0u);
    EXPECT_EQ(r, 0u);
}

TEST_F(CompactEdges, Recno70000WidensEveryEntryByOneByte)
{
    ASSERT_EQ(Add(K("A"), 1), 0u);
    ASSERT_EQ(Add(K("B"), 2), 0u);
    EXPECT_EQ(Page(order.ulRoot)[CIDX_OFS_ENTRY_BYTES], 3);
    ASSERT_EQ(Add(K("C"), 70000), 0u);
    const std::vector<std::uint8_t> root = Page(order.ulRoot);
    // 70000 is more than 65535, the most that 16 bits hold, so the record field grows to 24 bits.
    // The entry size is stored once per page, so the entries of A and B are rewritten at 4 bytes
    // as well.
    EXPECT_EQ(root[CIDX_OFS_ENTRY_BYTES], 4);
    EXPECT_EQ(root[CIDX_OFS_RECNO_BITS], 24);
    EXPECT_EQ(plat::GetU32(root.data() + CIDX_OFS_RECNO_MASK), 0xFFFFFFu);
    CIDX_PATH p;
    std::uint32_t r;
    ASSERT_EQ(CidxGoBottom(&order, &p, &r), 0u);
    EXPECT_EQ(r, 70000u);
}

TEST_F(CompactEdges, RootSplitKeepsTheRootPageWithTwoEntries)
{
    const std::uint32_t root = order.ulRoot;
    std::uint32_t n = 0;
    // Random-order keys (no append mode) until the root splits.
    std::mt19937 rng(5);
    while (plat::GetU16(Page(root).data()) & CIDX_ATTR_LEAF) {
        char b[16];
        // The largest 32-bit value has ten digits, so each number fills the key exactly and K
        // neither pads nor cuts it.
        std::snprintf(b, sizeof b, "%010u", unsigned(rng()));
        ASSERT_EQ(Add(K(b), ++n), 0u);
    }
    const std::vector<std::uint8_t> p = Page(root);
    // The root's position is the entry point held by the order, so a split moves the entries out
    // to two children and rewrites the root in place, with one entry per child and no siblings.
    EXPECT_EQ(order.ulRoot, root);
    EXPECT_EQ(plat::GetU16(p.data()), 1);
    EXPECT_EQ(plat::GetU16(p.data() + 2), 2);
    EXPECT_EQ(plat::GetU32(p.data() + 4), CIDX_NO_PAGE);
    EXPECT_EQ(plat::GetU32(p.data() + 8), CIDX_NO_PAGE);
    std::vector<Entry> all;
    Checker chk(&order);
    EXPECT_EQ(chk.Run(&all), "");
    EXPECT_EQ(all.size(), n);
}

TEST_F(CompactEdges, AppendBeyondTheLastKeyStartsANewRightLeaf)
{
    std::uint32_t n = 0;
    while (plat::GetU16(Page(order.ulRoot).data()) & CIDX_ATTR_LEAF) {
        char b[16];
        // Leading zeros make byte order equal numeric order; without them "10" would sort before
        // "9" and the insert would not be an append.
        std::snprintf(b, sizeof b, "%010u", ++n);
        ASSERT_EQ(Add(K(b), n), 0u);
    }
    const std::vector<std::uint8_t> root = Page(order.ulRoot);
    const std::uint32_t left = CidxBranchChild(root.data(), 0, 10, 512);
    const std::uint32_t right = CidxBranchChild(root.data(), 1, 10, 512);
    EXPECT_EQ(plat::GetU16(Page(left).data() + 2), n - 1);   // the old leaf keeps all its entries
    EXPECT_EQ(plat::GetU16(Page(right).data() + 2), 1);      // the new key alone
}

TEST_F(CompactEdges, UniqueCdxKeepsTheFirstRecordAndJxkAddsIt)
{
    order.ulFlags = CIDX_OPT_UNIQUE;
    bool added = true;
    ASSERT_EQ(Add(K("SAME"), 5, &added), 0u);
    EXPECT_TRUE(added);
    // Record 3 is lower than 5 and still refused: what counts is which record came first, not
    // which number is smaller. The refusal is not an error, only added turns false.
    ASSERT_EQ(Add(K("SAME"), 3, &added), 0u);
    EXPECT_FALSE(added);
    ASSERT_EQ(Add(K("SAME"), 9, &added), 0u);
    EXPECT_FALSE(added);
    // Switching the flag on the live order lets the same call, refused just above, go through.
    order.bJxk = true;
    ASSERT_EQ(Add(K("SAME"), 9, &added), 0u);
    EXPECT_TRUE(added);
}

TEST_F(CompactEdges, CustomOrderRefusesAnEqualKey)
{
    order.ulFlags = CIDX_OPT_CUSTOM;
    ASSERT_EQ(Add(K("KEY"), 5), 0u);
    bool added = true;
    // Here the equal key is an error code, unlike the unique order, which returns 0 and only
    // clears added.
    EXPECT_EQ(Add(K("KEY"), 5, &added), CIDX_ERR_CUSTOM_KEY);
    EXPECT_FALSE(added);
}

TEST_F(CompactEdges, SkipFromAKeyThatIsGoneIsKeyNotFound)
{
    ASSERT_EQ(Add(K("A"), 1), 0u);
    ASSERT_EQ(Add(K("B"), 2), 0u);
    CIDX_PATH p;
    std::uint32_t out = 9;
    // The key A exists, but under record 1. The position is looked up by key and record together,
    // so the pair (A, 2) is not found.
    EXPECT_EQ(CidxSkip(&order, &p, false, reinterpret_cast<const std::uint8_t *>(K("A").data()), 2, 1, &out),
              CIDX_ERR_KEY_NOT_FOUND);
    ASSERT_EQ(CidxSkip(&order, &p, false, reinterpret_cast<const std::uint8_t *>(K("B").data()), 2, 1, &out), 0u);
    EXPECT_EQ(out, 0u);   // forward from the last key
    std::uint8_t key[10];
    std::uint32_t r = 0;
    ASSERT_EQ(CidxPathKey(&order, p, key, &r), 0u);
    EXPECT_EQ(r, 2u);     // the path stays on the last key
}

TEST(CompactLongKeys, TwoIncompressibleEntriesThatCannotShareALeafStillInsert)
{
    // JXK, 512-byte pages, key length 242: two entries of 242 bytes and 4
    // entry bytes do not fit the 488 bytes of a leaf, so every leaf holds one.
    CIDX_MEMORY_STORE store(512, true);
    CIDX_ORDER o;
    o.bJxk = true;
    o.ucBinary = 1;
    MakeOrder(&store, &o, 242);
    std::mt19937 rng(9);
    for (std::uint32_t i = 1; i <= 40; ++i) {
        std::string k(242, ' ');
        // Random letters share hardly any prefix with their neighbours and leave no trailing
        // blanks, so almost nothing can be compressed.
        for (char &c : k) c = char('A' + rng() % 26);
        bool added = false;
        ASSERT_EQ(CidxInsertKey(&o, reinterpret_cast<const std::uint8_t *>(k.data()), i, 0, &added), 0u) << i;
        ASSERT_TRUE(added);
    }
    std::vector<Entry> all;
    Checker chk(&o);
    EXPECT_EQ(chk.Run(&all), "");
    EXPECT_EQ(all.size(), 40u);
}

TEST(CompactCorruption, ALoopOfChildrenEndsAtTheLevelLimit)
{
    CIDX_MEMORY_STORE store(512, false);
    CIDX_ORDER o;
    o.ucBinary = 1;
    MakeOrder(&store, &o, 10);
    // An interior root whose only child is itself.
    std::vector<std::uint8_t> v(512, 0);
    // Attribute 1 is a root without the leaf bit, so a descent treats the page as interior and
    // follows its child.
    plat::PutU16(v.data(), 1);
    plat::PutU16(v.data() + 2, 1);
    plat::PutU32(v.data() + 4, CIDX_NO_PAGE);
    plat::PutU32(v.data() + 8, CIDX_NO_PAGE);
    CidxPutBranch(v.data(), 0, 10, reinterpret_cast<const std::uint8_t *>("ZZZZZZZZZZ"), 1, o.ulRoot);
    store.WritePage(o.ulRoot, v.data());
    CIDX_PATH p;
    std::uint32_t r;
    // Each level leads back to the same page, so only a limit on the depth ends the descent. The
    // path must come back as -1, the same as for an empty tree, and not point into the loop.
    EXPECT_EQ(CidxGoTop(&o, &p, &r), CIDX_ERR_LEVELS);
    EXPECT_EQ(p.sDepth, -1);
}

} // namespace
