// The NTX B-tree in process: header checks, the format's edge cases, and
// random inserts and deletes against an ordered multiset model with the
// structure checker after every batch.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "case_names.h"
#include "index_table_fixture.h"
#include "index/index_file.h"
#include "index/ntx.h"
#include "ntx_test_util.h"
#include "table/table_test_util.h"

using namespace ntxtest;

namespace {

// Each test writes an empty order image into its own temporary directory, opens it through
// LocalOrder and drives it by inserts, deletes, seeks, skips and walks. Results are judged from
// two sides: what the open order answers, and what CheckNtx finds in the bytes of the file read
// back. Most keys are zero-padded numbers, so text order equals numeric order and the expected
// record can be worked out by hand. The model test replays each change on a multimap, and the
// corruption test builds a good file, damages one spot and opens it again. The index table of the
// base fixture has to be set up before an order is opened.
class NtxTest : public indextest::IndexTableTest {
protected:
    std::string Make(const NtxShape &s, const std::string &name = "t.ntx")
    {
        const std::string p = dir_.File(name);
        tabletest::WriteBytes(p, EmptyNtxImage(s));
        return p;
    }
    // Pads on the left with zeros: K(7) is "0000000007" and K(12, 4) is "0012". A number with more
    // digits than the width is returned whole, not cut.
    static std::string K(std::uint32_t i, std::uint32_t width = 10)
    {
        std::string s = std::to_string(i);
        return std::string(width > s.size() ? width - s.size() : 0, '0') + s;
    }
    tabletest::TempDir dir_;
};

// An item takes the key plus 8 bytes for child page and record number, and 2 more for its slot in
// the page's offset table. The limit is below what plain division allows: a 20-byte key needs 30
// bytes, 1024 / 30 gives 34, yet 32 is expected.
TEST(NtxFormat, CapacityFollowsTheKeyLength)
{
    EXPECT_EQ(NtxMaxItems(10), 50);
    EXPECT_EQ(NtxMaxItems(250), 2);
    EXPECT_EQ(NtxMaxItems(20), 32);   // the fixture's NAME order
    EXPECT_EQ(NtxMaxItems(8), 54);    // the fixture's DTOS order
}

// A 10-byte key allows 50 items a page, so the 51st insert is the first to split. The middle key
// moves up alone: 25 keys left, record 26 in the root, 25 keys right.
TEST_F(NtxTest, FiftyOneAscendingKeysSplitTheRootAroundTheTwentySixth)
{
    LocalOrder t;
    ASSERT_EQ(t.Open(Make({})), 0u);
    for (std::uint32_t i = 1; i <= 51; ++i) ASSERT_EQ(t.Insert(K(i), i), 0u);
    // The file is read only after the order is closed.
    t.Close();
    const auto f = tabletest::ReadBytes(dir_.File("t.ntx"));
    const CheckResult r = CheckNtx(f);
    ASSERT_EQ(r.strError, "");
    ASSERT_EQ(r.aKeys.size(), 51u);
    EXPECT_EQ(r.ulDepth, 2u);
    // The root's place is a byte offset at header offset 4. A page starts with its item count,
    // then 2-byte item offsets; an item is child, record number, key, hence the + 4 for the
    // record.
    const std::uint8_t *root = f.data() + plat::GetU32(f.data() + 4);
    ASSERT_EQ(plat::GetU16(root), 1);
    EXPECT_EQ(plat::GetU32(root + plat::GetU16(root + 2) + 4), 26u);
    // One key has two children: slot 0 points to the item with the left child, slot 1 to an item
    // past the last key that carries only the right child.
    for (int side = 0; side < 2; ++side) {
        const std::uint32_t child = plat::GetU32(root + plat::GetU16(root + 2 + 2 * side));
        EXPECT_EQ(plat::GetU16(f.data() + child), 25) << side;
    }
}

TEST_F(NtxTest, EqualKeysKeepTheOrderOfInsertion)
{
    LocalOrder t;
    ASSERT_EQ(t.Open(Make({})), 0u);
    const std::uint32_t recs[] = {9, 3, 7, 1, 5};
    for (std::uint32_t r : recs) ASSERT_EQ(t.Insert("SAME", r), 0u);
    ASSERT_EQ(t.Insert("AAA", 100), 0u);
    ASSERT_EQ(t.Insert("ZZZ", 200), 0u);
    EXPECT_EQ(t.Walk(true), (std::vector<std::uint32_t>{100, 9, 3, 7, 1, 5, 200}));
    EXPECT_EQ(t.Walk(false), (std::vector<std::uint32_t>{200, 5, 1, 7, 3, 9, 100}));
}

TEST_F(NtxTest, DeletingTheOnlyKeyLeavesAnEmptyRootLeaf)
{
    LocalOrder t;
    ASSERT_EQ(t.Open(Make({})), 0u);
    ASSERT_EQ(t.Insert("ONE", 1), 0u);
    bool bRemoved = false;
    ASSERT_EQ(t.Delete("ONE", 1, &bRemoved), 0u);
    EXPECT_TRUE(bRemoved);
    // Starts at 99 so that the 0 for "no record" must have been written by the call.
    std::uint32_t r = 99;
    EXPECT_EQ(t.Ops().pfnGoTop(t.o, &r), 0u);
    EXPECT_EQ(r, 0u);
    // A key that is not there is deleted successfully and still raises the counter.
    const std::uint16_t c = t.Entry().usChangeCounter;
    ASSERT_EQ(t.Delete("NONE", 4, &bRemoved), 0u);
    EXPECT_FALSE(bRemoved);
    // The cast keeps the comparison right when the 16-bit counter wraps: 65535 + 1 is 65536 as an
    // int, but 0 in the counter.
    EXPECT_EQ(t.Entry().usChangeCounter, std::uint16_t(c + 1));
}

TEST_F(NtxTest, ACollapsedRootHeadsTheFreeChainAndTheNextSplitReusesIt)
{
    LocalOrder t;
    ASSERT_EQ(t.Open(Make({})), 0u);
    for (std::uint32_t i = 1; i <= 51; ++i) ASSERT_EQ(t.Insert(K(i), i), 0u);
    const std::uint32_t ulOldRoot = t.Entry().ulRoot;
    // 21 of the 51 keys remain, few enough for a single leaf, so the root with its one key is no
    // longer needed.
    for (std::uint32_t i = 1; i <= 30; ++i) ASSERT_EQ(t.Delete(K(i), i), 0u);
    EXPECT_NE(t.Entry().ulRoot, ulOldRoot);
    EXPECT_NE(t.Entry().ulFreePage, 0u);
    const std::uint64_t ullSize = t.Entry().ullFileSize;
    // Back to 51 keys, one more than a leaf holds, so the tree must split again. An unchanged file
    // size shows that the pages came from the free chain and not from the end of the file.
    for (std::uint32_t i = 1; i <= 30; ++i) ASSERT_EQ(t.Insert(K(i), i), 0u);
    EXPECT_EQ(t.Entry().ullFileSize, ullSize);
    t.Close();
    const CheckResult r = CheckNtx(tabletest::ReadBytes(dir_.File("t.ntx")));
    EXPECT_EQ(r.strError, "");
    EXPECT_EQ(r.aKeys.size(), 51u);
}

TEST_F(NtxTest, UniqueOrderKeepsOneKeyPerValue)
{
    NtxShape s;
    s.bUnique = true;
    LocalOrder t;
    ASSERT_EQ(t.Open(Make(s)), 0u);
    bool bAdded = false;
    ASSERT_EQ(t.Insert("KEY", 1, &bAdded), 0u);
    EXPECT_TRUE(bAdded);
    // A refused duplicate is no error: the call returns 0, and only the flag tells that record 2
    // was not added.
    ASSERT_EQ(t.Insert("KEY", 2, &bAdded), 0u);
    EXPECT_FALSE(bAdded);
    EXPECT_EQ(t.Walk(true), (std::vector<std::uint32_t>{1}));
}

TEST_F(NtxTest, SeekSoftSeekAndSeekLastOfAPrefix)
{
    for (bool bDesc : {false, true}) {
        NtxShape s;
        s.bDescending = bDesc;
        LocalOrder t;
        ASSERT_EQ(t.Open(Make(s, bDesc ? "d.ntx" : "a.ntx")), 0u);
        // AB1..AB5 -> 1..5, AC1 -> 6, B -> 7, spread over several pages.
        std::uint32_t r = 0;
        // 200 keys at 50 a page at most force several leaves, so the seeks below have to descend.
        for (std::uint32_t i = 0; i < 200; ++i) ASSERT_EQ(t.Insert("X" + K(i, 4), 100 + i), 0u);
        for (std::uint32_t i = 1; i <= 5; ++i) ASSERT_EQ(t.Insert("AB" + std::to_string(i), i), 0u);
        ASSERT_EQ(t.Insert("AC1", 6), 0u);
        ASSERT_EQ(t.Insert("B", 7), 0u);
        bool bExact = false;
        const auto k = t.Key("AB3");
        ASSERT_EQ(t.Ops().pfnSeek(t.o, k.data(), 10, &r, &bExact), 0u);
        EXPECT_TRUE(bExact);
        EXPECT_EQ(r, 3u);
        // Soft seek between keys: the next key in order.
        const auto k2 = t.Key("AB35");
        // "AB35" lies between AB3 and AB4. The next key in stored order is AB4 ascending, but AB3
        // descending.
        ASSERT_EQ(t.Ops().pfnSeek(t.o, k2.data(), 10, &r, &bExact), 0u);
        EXPECT_FALSE(bExact);
        EXPECT_EQ(r, bDesc ? 3u : 4u) << bDesc;
        // Prefix "AB": the first and the last of the run.
        ASSERT_EQ(t.Ops().pfnSeek(t.o, k.data(), 2, &r, &bExact), 0u);
        EXPECT_TRUE(bExact);
        EXPECT_EQ(r, bDesc ? 5u : 1u);
        // The last of the run is last in stored order, so descending it is AB1, the smallest key.
        ASSERT_EQ(t.Ops().pfnSeekLast(t.o, k.data(), 2, &r), 0u);
        EXPECT_EQ(r, bDesc ? 1u : 5u) << bDesc;
        // Skip on from the seek's position.
        ASSERT_EQ(t.Ops().pfnSkip(t.o, r, 1, nullptr, &r), 0u);
        EXPECT_EQ(r, bDesc ? 0u : 6u);   // descending: AB1 is the last key
        // Past everything: no record.
        const auto k3 = t.Key(bDesc ? "\x01" : "ZZZ");
        ASSERT_EQ(t.Ops().pfnSeek(t.o, k3.data(), 3, &r, &bExact), 0u);
        EXPECT_EQ(r, 0u);
    }
}

TEST_F(NtxTest, ASkipFromAStaleDescentIsFoundAgainFromTheKey)
{
    // Two orders on one file, so that one can change pages the other has already descended
    // through.
    LocalOrder a, b;
    const std::string p = Make({});
    ASSERT_EQ(a.Open(p, true), 0u);
    ASSERT_EQ(b.Open(p, true), 0u);
    for (std::uint32_t i = 1; i <= 100; ++i) ASSERT_EQ(a.Insert(K(i * 2), i * 2), 0u);
    std::uint32_t r = 0;
    bool bExact = false;
    const auto k10 = b.Key(K(10));
    ASSERT_EQ(b.Ops().pfnSeek(b.o, k10.data(), 10, &r, &bExact), 0u);
    ASSERT_EQ(r, 10u);
    // The other inserts a key right after: b's next skip sees it.
    ASSERT_EQ(a.Insert(K(11), 11), 0u);
    // The current key goes along with the record number, which lets b find its place again after
    // a's insert has made its remembered descent stale.
    ASSERT_EQ(b.Ops().pfnSkip(b.o, 10, 1, k10.data(), &r), 0u);
    EXPECT_EQ(r, 11u);
    // The other deletes b's current key: the key is gone, 1012/9022.
    const auto k11 = b.Key(K(11));
    ASSERT_EQ(a.Delete(K(11), 11), 0u);
    // Record 11 with its key no longer exists, so there is no place to skip from and the call must
    // say so instead of guessing a neighbour.
    EXPECT_EQ(b.Ops().pfnSkip(b.o, 11, 1, k11.data(), &r), INDEX_KEY_NOT_FOUND);
}

TEST_F(NtxTest, ZapLeavesTwoPagesAndKeepsTheExpression)
{
    LocalOrder t;
    ASSERT_EQ(t.Open(Make({})), 0u);
    for (std::uint32_t i = 1; i <= 300; ++i) ASSERT_EQ(t.Insert(K(i), i), 0u);
    ASSERT_EQ(NtxZap(t.o), 0u);
    EXPECT_EQ(t.Walk(true), std::vector<std::uint32_t>{});
    ASSERT_EQ(t.Insert("NEW", 1), 0u);
    t.Close();
    const auto f = tabletest::ReadBytes(dir_.File("t.ntx"));
    // The header page and one empty-tree root page of 1024 bytes each; the pages 300 keys had
    // needed are cut off.
    EXPECT_EQ(f.size(), 2048u);
    // The key expression is a zero-terminated string at header offset 22.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(f.data() + 22)), "NAME");
    EXPECT_EQ(CheckNtx(f).strError, "");
}

// Random inserts, deletes and replaces against a multimap (equal keys in
// insertion order), for short and long keys in both directions.
struct ModelCase {
    std::uint16_t usKeyLength;
    bool bDescending;
    std::uint32_t ulAlphabet;   // distinct key values: small means many duplicates
    std::uint32_t ulSeed;
};
// The seed is not printed, so two cases that differ only in it would read the same.
void PrintTo(const ModelCase &c, std::ostream *os)
{
    *os << "key " << c.usKeyLength << (c.bDescending ? " descending" : " ascending") << " of " << c.ulAlphabet
        << " values";
}


// NtxTest already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class NtxModelTest : public NtxTest, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(NtxModelTest, RandomChangesMatchTheModel)
{
    const ModelCase c = GetParam();
    NtxShape s;
    s.usKeyLength = c.usKeyLength;
    s.bDescending = c.bDescending;
    LocalOrder t;
    ASSERT_EQ(t.Open(Make(s)), 0u);
    std::mt19937 rng(c.ulSeed);
    using Model = std::multimap<std::string, std::uint32_t, std::function<bool(const std::string &, const std::string &)>>;
    // The comparator is a std::function so that one map type serves both directions. A multimap
    // puts an equal key behind those present, the same rule the order follows.
    Model model(c.bDescending ? std::function<bool(const std::string &, const std::string &)>(std::greater<std::string>())
                              : std::function<bool(const std::string &, const std::string &)>(std::less<std::string>()));
    std::uint32_t ulNext = 1;
    // For 12 and length 10 this gives "K000012mmm". Length 1 leaves just "K", so in that case all
    // keys are equal and only insertion order tells them apart.
    auto key = [&](std::uint32_t v) {
        std::string k = "K" + K(v, 6);
        k.resize(c.usKeyLength, char('a' + v % 26));
        return k.substr(0, c.usKeyLength);
    };
    for (int batch = 0; batch < 12; ++batch) {
        for (int op = 0; op < 150; ++op) {
            // Of ten values, 0 to 5 insert, 6 and 7 delete, 8 and 9 replace. The tree therefore
            // grows on average, and an empty model always inserts.
            const std::uint32_t what = rng() % 10;
            if (what < 6 || model.empty()) {
                const std::string k = key(rng() % c.ulAlphabet);
                ASSERT_EQ(t.Insert(k, ulNext), 0u);
                model.emplace(k, ulNext++);
            } else {
                auto it = model.begin();
                std::advance(it, rng() % model.size());
                bool bRemoved = false;
                // Key and record together pick one entry out of a run of equal keys. A record
                // number is in the model at most once, since new ones count up and a replace
                // reuses the one just removed.
                ASSERT_EQ(t.Delete(it->first, it->second, &bRemoved), 0u);
                ASSERT_TRUE(bRemoved) << it->first << " " << it->second;
                // Copied before the erase, which invalidates the iterator.
                const std::uint32_t rec = it->second;
                model.erase(it);
                if (what >= 8) {   // a replace: the record gets a new key
                    const std::string k = key(rng() % c.ulAlphabet);
                    ASSERT_EQ(t.Insert(k, rec), 0u);
                    model.emplace(k, rec);
                }
            }
        }
        std::vector<std::uint32_t> want;
        for (const auto &kv : model) want.push_back(kv.second);
        ASSERT_EQ(t.Walk(true), want) << "batch " << batch;
        std::vector<std::uint32_t> back(want.rbegin(), want.rend());
        ASSERT_EQ(t.Walk(false), back) << "batch " << batch;
        // The order is still open here, so every change must already be visible in the file.
        const CheckResult r = CheckNtx(tabletest::ReadBytes(dir_.File("t.ntx")));
        ASSERT_EQ(r.strError, "") << "batch " << batch;
        ASSERT_EQ(r.aKeys.size(), model.size());
        // Seek of a random present value finds its first record.
        if (!model.empty()) {
            auto it = model.begin();
            std::advance(it, rng() % model.size());
            // Equal keys can start before the randomly chosen one; the seek must answer with the
            // first of the run.
            const auto first = model.equal_range(it->first).first;
            std::uint32_t rec = 0;
            bool bExact = false;
            const auto kb = t.Key(it->first);
            ASSERT_EQ(t.Ops().pfnSeek(t.o, kb.data(), c.usKeyLength, &rec, &bExact), 0u);
            EXPECT_TRUE(bExact);
            EXPECT_EQ(rec, first->second);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, NtxModelTest,
                         ::testing::Values(ModelCase{10, false, 40, 1}, ModelCase{10, true, 40, 2},
                                           ModelCase{10, false, 100000, 3}, ModelCase{250, false, 30, 4},
                                           ModelCase{250, true, 1000, 5}, ModelCase{1, false, 5, 6},
                                           ModelCase{60, false, 8, 7}),
                         casenames::FromPrinted());

// Broken files answer the corruption errors at open or on first use.
struct BrokenCase {
    const char *pszName;
    // A plain function pointer, so the lambdas in the case list cannot capture anything.
    void (*pfnBreak)(std::vector<std::uint8_t> &f);
    // True: Open itself must answer NTX_CORRUPT. False: Open must succeed, and the damage shows
    // when the pages are used.
    bool bFailsAtOpen;
};
void PrintTo(const BrokenCase &c, std::ostream *os) { *os << c.pszName; }


class NtxBrokenTest : public NtxTest, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(NtxBrokenTest, AnswersCorruption)
{
    // A three-level file to break.
    const std::string p = Make({});
    {
        LocalOrder t;
        ASSERT_EQ(t.Open(p), 0u);
        // 3001 is prime, so i * 7919 % 3001 visits each of 1 to 3000 once in scattered order. Two
        // levels hold at most 50 + 51 * 50 = 2600 keys, so 3000 need a third, as do the 2800 left
        // after the deletes.
        for (std::uint32_t i = 1; i <= 3000; ++i) ASSERT_EQ(t.Insert(K(i * 7919 % 3001), i), 0u);
        // The deletes are the step that can free pages; the CyclicFreeChain case needs a free
        // chain that is not empty.
        for (std::uint32_t i = 1; i <= 200; ++i) ASSERT_EQ(t.Delete(K(i * 7919 % 3001), i), 0u);
    }
    auto f = tabletest::ReadBytes(p);
    // Proves the file sound before the damage, so that a later error comes from the damage alone.
    ASSERT_EQ(CheckNtx(f).strError, "");
    GetParam().pfnBreak(f);
    tabletest::WriteBytes(p, f);
    LocalOrder t;
    const INTERNAL_ERROR e = t.Open(p);
    if (GetParam().bFailsAtOpen) {
        EXPECT_EQ(e, NTX_CORRUPT);
        return;
    }
    ASSERT_EQ(e, 0u);
    std::vector<std::uint32_t> w = t.Walk(true);
    bool bInsertFailed = false;
    // Keys 0 to 49 sort lowest and so descend through the root's first item, the one whose offset
    // or child the cases damage.
    for (std::uint32_t i = 0; i < 50 && !bInsertFailed; ++i) bInsertFailed = t.Insert(K(i), 5000 + i) != 0;
    // Either sign is enough: a walk ending in one of the two highest 32-bit values, which no
    // record here reaches, or a failed insert.
    EXPECT_TRUE((!w.empty() && w.back() >= 0xFFFFFFFEu) || bInsertFailed);
}

void SetU16At(std::vector<std::uint8_t> &f, std::size_t o, std::uint16_t v) { plat::PutU16(f.data() + o, v); }
// A byte offset into the file, not a page number.
std::uint32_t Root(const std::vector<std::uint8_t> &f) { return plat::GetU32(f.data() + 4); }

// The values sit just outside what is allowed: item size 17 where a 10-byte key needs 18, 51 items
// where 50 fit, and offset 1020, from which an 18-byte item would run past the 1024-byte page.
INSTANTIATE_TEST_SUITE_P(
    Files, NtxBrokenTest,
    ::testing::Values(
        BrokenCase{"Truncated", [](std::vector<std::uint8_t> &f) { f.resize(f.size() - 100); }, true},
        BrokenCase{"TruncatedToHeader", [](std::vector<std::uint8_t> &f) { f.resize(1024); }, true},
        BrokenCase{"WrongItemSize", [](std::vector<std::uint8_t> &f) { SetU16At(f, 12, 17); }, true},
        BrokenCase{"RootPastTheEnd", [](std::vector<std::uint8_t> &f) { plat::PutU32(f.data() + 4, std::uint32_t(f.size())); }, true},
        BrokenCase{"CyclicFreeChain",
                   [](std::vector<std::uint8_t> &f) {
                       const std::uint32_t fr = plat::GetU32(f.data() + 8);
                       // A free page keeps the link to the next one in the child field of its
                       // first item; pointing it at itself makes a chain without end.
                       plat::PutU32(f.data() + fr + plat::GetU16(f.data() + fr + 2), fr);
                   },
                   true},
        BrokenCase{"BadSignature", [](std::vector<std::uint8_t> &f) { SetU16At(f, 0, 9); }, true},
        BrokenCase{"PageCountAboveMaximum", [](std::vector<std::uint8_t> &f) { SetU16At(f, Root(f), 51); }, false},
        BrokenCase{"ItemOffsetOutsideThePage", [](std::vector<std::uint8_t> &f) { SetU16At(f, Root(f) + 2, 1020); }, false},
        BrokenCase{"ChildIntoTheHeader",
                   [](std::vector<std::uint8_t> &f) {
                       const std::uint32_t r = Root(f);
                       // 0x200 lies inside the 1024-byte header, where no tree page can be.
                       plat::PutU32(f.data() + r + plat::GetU16(f.data() + r + 2), 0x200);
                   },
                   false},
        BrokenCase{"ChildLoopsToTheRoot",
                   [](std::vector<std::uint8_t> &f) {
                       const std::uint32_t r = Root(f);
                       // A descent that trusted this child would come back to the root forever.
                       plat::PutU32(f.data() + r + plat::GetU16(f.data() + r + 2), r);
                   },
                   false},
        BrokenCase{"EmptyInteriorChild",
                   [](std::vector<std::uint8_t> &f) {
                       const std::uint32_t r = Root(f);
                       const std::uint32_t c = plat::GetU32(f.data() + r + plat::GetU16(f.data() + r + 2));
                       // No keys is valid for the root leaf of an empty tree, but not for a page
                       // below the root.
                       SetU16At(f, c, 0);
                   },
                   false}),
    [](const ::testing::TestParamInfo<BrokenCase> &i) { return std::string(i.param.pszName); });

} // namespace
