// The bottom-up page writers against the tree code that maintains their
// pages afterwards: sorted keys built into compact orders (CDX and JXK page
// sizes, short and long keys, unique, FOR orders without trailing
// compression) pass the structure checker after the link repair with exactly
// the input keys, and then take random inserts and deletes through the
// maintenance code like any order; NTX builds of many sizes pass the
// independent NTX checker with every non-root page at least half full.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "compact_check.h"
#include "index/cdx_tags.h"
#include "index/compact_build.h"
#include "index/compact_tree.h"
#include "index/ntx.h"
#include "index/ntx_test_util.h"
#include "platform/file.h"
#include "table/table_test_util.h"

namespace {

using Key = std::pair<std::string, std::uint32_t>;

std::vector<Key> SortedKeys(std::uint32_t n, std::uint32_t kl, std::uint32_t seed, bool unique, std::uint8_t pad)
{
    std::mt19937 g(seed);
    std::vector<Key> v;
    for (std::uint32_t i = 0; i < n; ++i) {
        // Varying used lengths so that trailing pads and shared prefixes both occur.
        const std::uint32_t used = 1 + g() % kl;
        std::string k(kl, char(pad));
        for (std::uint32_t j = 0; j < used; ++j) k[j] = char('a' + g() % 3);
        v.push_back({k, i + 1});
    }
    std::sort(v.begin(), v.end());
    if (unique) {
        std::vector<Key> u;
        for (const Key &k : v)
            if (u.empty() || u.back().first != k.first) u.push_back(k);
        return u;
    }
    return v;
}

// Writes a file through the sink and returns its bytes.
template <class F>
std::vector<std::uint8_t> WriteWith(const std::string &path, F &&body)
{
    plat::File f;
    EXPECT_TRUE(plat::CreateFile(path, plat::kGenericRead | plat::kGenericWrite, 0, plat::kCreateAlways,
                                 plat::kFileAttributeNormal, f));
    {
        BUILD_PAGE_SINK sink(&f, path, 0, 4096);
        body(sink);
        EXPECT_EQ(sink.Flush(), 0u);
    }
    plat::CloseHandle(f);
    return tabletest::ReadBytes(path);
}

struct CompactCase {
    const char *name;
    std::uint32_t pageSize;
    bool jxk;
    std::uint32_t keyLength;
    std::uint32_t keys;
    bool unique;
    bool noTrailing;
};

class CompactBuild : public ::testing::TestWithParam<CompactCase> {};

TEST_P(CompactBuild, BuildsASoundTreeTheTreeCodeMaintains)
{
    const CompactCase c = GetParam();
    tabletest::TempDir dir;
    const std::uint8_t pad = ' ';
    auto input = SortedKeys(c.keys, c.keyLength, c.keys + c.keyLength, false, pad);
    // Header space, then the reserved root, then the pages.
    const std::uint32_t step = c.jxk ? 1 : c.pageSize;
    const std::uint32_t headerPages = (1024 + c.pageSize - 1) / c.pageSize;
    const std::uint32_t rootPos = headerPages * step, firstPos = rootPos + step;
    COMPACT_BUILD_SHAPE sh;
    sh.ulPageSize = c.pageSize;
    sh.bPageNumbers = c.jxk;
    sh.ulKeyLength = c.keyLength;
    sh.ulRecordCount = c.keys;
    sh.ucPad = pad;
    sh.bUnique = c.unique;
    sh.bNoTrailing = c.noTrailing;
    sh.ulFirstPos = firstPos;
    sh.ulRootPos = rootPos;
    std::uint64_t written = 0;
    std::vector<std::uint8_t> image = WriteWith(dir.File("o.idx"), [&](BUILD_PAGE_SINK &sink) {
        COMPACT_BUILDER b(&sink, sh);
        for (const Key &k : input)
            ASSERT_EQ(b.Add(reinterpret_cast<const std::uint8_t *>(k.first.data()), k.second, 0), 0u);
        ASSERT_EQ(b.Finish(), 0u);
        written = sink.ullPagesWritten;
    });
    const std::uint64_t pos = c.jxk ? std::uint64_t(rootPos) * c.pageSize : rootPos;
    if (image.size() < pos + c.pageSize) image.resize(pos + c.pageSize, 0);
    // Every page written once: the file holds the header space and those pages.
    EXPECT_EQ(image.size(), std::size_t(headerPages + written) * c.pageSize);
    if (c.unique) input = SortedKeys(c.keys, c.keyLength, c.keys + c.keyLength, true, pad);

    CIDX_MEMORY_STORE store(c.pageSize, c.jxk);
    store.vImage = image;
    CIDX_ORDER o;
    o.pStore = &store;
    o.ulRoot = rootPos;
    o.ulFreeHead = c.jxk ? 0 : CIDX_NO_PAGE;
    o.ulKeyLength = c.keyLength;
    o.ucBinary = 1;
    o.ucPad = pad;
    o.bJxk = c.jxk;
    o.ulFlags = (c.unique ? CIDX_OPT_UNIQUE : 0) | (c.noTrailing ? CIDX_OPT_FOR : 0);
    // The sibling links are exact as written: the link repair changes nothing.
    const std::vector<std::uint8_t> built = store.vImage;
    ASSERT_EQ(CdxRepairOrderLinks(&o), 0u);
    EXPECT_TRUE(store.vImage == built) << "a sibling link was wrong as written";
    cidxtest::Checker check(&o);
    std::vector<cidxtest::Entry> got;
    ASSERT_EQ(check.Run(&got), "");
    ASSERT_EQ(got.size(), input.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].key, input[i].first) << i;
        ASSERT_EQ(got[i].recno, input[i].second) << i;
    }
    // The built order goes on under the maintenance code.
    std::set<Key> model(input.begin(), input.end());
    std::mt19937 g(7);
    for (int i = 0; i < 300; ++i) {
        if (!model.empty() && g() % 3 == 0) {
            auto it = model.begin();
            std::advance(it, g() % model.size());
            bool deleted = false;
            ASSERT_EQ(CidxDeleteKey(&o, reinterpret_cast<const std::uint8_t *>(it->first.data()), it->second, &deleted), 0u);
            ASSERT_TRUE(deleted);
            model.erase(it);
        } else {
            std::string k(c.keyLength, ' ');
            k[0] = char('a' + g() % 3);
            const std::uint32_t r = c.keys + 1 + std::uint32_t(i);
            bool added = false;
            ASSERT_EQ(CidxInsertKey(&o, reinterpret_cast<const std::uint8_t *>(k.data()), r, 0, &added), 0u);
            const bool dup = c.unique && std::any_of(model.begin(), model.end(), [&](const Key &m) { return m.first == k; });
            EXPECT_EQ(added, !dup);
            if (added) model.insert({k, r});
        }
    }
    ASSERT_EQ(check.Run(&got), "");
    ASSERT_EQ(got.size(), model.size());
    std::size_t i = 0;
    for (const Key &k : model) {
        EXPECT_EQ(got[i].key, k.first);
        EXPECT_EQ(got[i].recno, k.second);
        ++i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, CompactBuild,
    ::testing::Values(CompactCase{"Empty", 512, false, 10, 0, false, false},
                      CompactCase{"OneKey", 512, false, 10, 1, false, false},
                      CompactCase{"Cdx10000", 512, false, 10, 10000, false, false},
                      CompactCase{"CdxUnique", 512, false, 6, 5000, true, false},
                      CompactCase{"CdxForNoTrailing", 512, false, 12, 3000, false, true},
                      CompactCase{"CdxLongKeys", 512, false, 240, 400, false, false},
                      CompactCase{"CdxOneByte", 512, false, 1, 2000, false, false},
                      CompactCase{"Jxk1024", 1024, true, 20, 6000, false, false},
                      CompactCase{"Jxk8192", 8192, true, 100, 6000, false, false}),
    [](const ::testing::TestParamInfo<CompactCase> &i) { return std::string(i.param.name); });

// Non-compact IDX nodes of several levels: every right pointer names a node
// whose left pointer names this one, and each level has one first and one
// last node, as written, without a repair pass.
TEST(IdxBuild, SiblingLinksMirrorEachOtherAsWritten)
{
    tabletest::TempDir dir;
    for (std::uint32_t n : {1u, 50u, 3000u, 40000u}) {
        const std::uint32_t kl = 10;
        COMPACT_BUILD_SHAPE sh;
        sh.ulKeyLength = kl;
        sh.ulRecordCount = n;
        sh.bPlain = true;
        sh.ulFirstPos = 1536;
        sh.ulRootPos = 1024;
        std::uint32_t levels = 0;
        auto image = WriteWith(dir.File("p.idx"), [&](BUILD_PAGE_SINK &sink) {
            COMPACT_BUILDER b(&sink, sh);
            for (const Key &k : SortedKeys(n, kl, n, false, ' '))
                ASSERT_EQ(b.Add(reinterpret_cast<const std::uint8_t *>(k.first.data()), k.second, 0), 0u);
            ASSERT_EQ(b.Finish(), 0u);
            levels = b.Levels();
        });
        ASSERT_GE(image.size(), 1536u);
        auto left = [&](std::uint32_t pos) { return plat::GetU32(image.data() + pos + CIDX_OFS_LEFT); };
        auto right = [&](std::uint32_t pos) { return plat::GetU32(image.data() + pos + CIDX_OFS_RIGHT); };
        std::uint32_t firsts = 0, lasts = 0;
        for (std::uint32_t pos = 1024; pos + 512 <= image.size(); pos += 512) {
            if (pos == 1024 && n > 0 && levels == 1) continue;   // root leaf (checked below)
            const std::uint32_t r = right(pos), l = left(pos);
            if (r == CIDX_NO_PAGE) ++lasts;
            else ASSERT_EQ(left(r), pos) << "n " << n << " node " << pos;
            if (l == CIDX_NO_PAGE) ++firsts;
            else ASSERT_EQ(right(l), pos) << "n " << n << " node " << pos;
        }
        EXPECT_EQ(left(1024), CIDX_NO_PAGE);
        EXPECT_EQ(right(1024), CIDX_NO_PAGE);
        if (levels > 1) {
            EXPECT_EQ(firsts, levels) << "n " << n;
            EXPECT_EQ(lasts, levels) << "n " << n;
        }
    }
}

// "AB" twice in a 10-byte order: the second entry stores no bytes.
TEST(CompactBuildLeaf, AnEqualKeyStoresNothing)
{
    tabletest::TempDir dir;
    COMPACT_BUILD_SHAPE sh;
    sh.ulKeyLength = 10;
    sh.ulRecordCount = 2;
    sh.ulFirstPos = 1536;
    sh.ulRootPos = 1024;
    const std::string k = "AB        ";
    const auto image = WriteWith(dir.File("ab.idx"), [&](BUILD_PAGE_SINK &sink) {
        COMPACT_BUILDER b(&sink, sh);
        ASSERT_EQ(b.Add(reinterpret_cast<const std::uint8_t *>(k.data()), 1, 0), 0u);
        ASSERT_EQ(b.Add(reinterpret_cast<const std::uint8_t *>(k.data()), 2, 0), 0u);
        ASSERT_EQ(b.Finish(), 0u);
    });
    ASSERT_EQ(image.size(), 1536u);
    const std::uint8_t *leaf = image.data() + 1024;
    EXPECT_EQ(plat::GetU16(leaf), CIDX_ATTR_LEAF | CIDX_ATTR_ROOT);
    EXPECT_EQ(plat::GetU16(leaf + 2), 2u);
    // Header, two entries and the two stored bytes "AB" only.
    EXPECT_EQ(plat::GetU16(leaf + CIDX_OFS_FREE), 512u - 24u - 2u * leaf[CIDX_OFS_ENTRY_BYTES] - 2u);
    CIDX_LEAF l;
    ASSERT_EQ(CidxDecodeLeaf(leaf, 512, 10, ' ', &l), 0u);
    ASSERT_EQ(l.Count(), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(l.Key(1)), 10), k);
}

// NTX builds of many sizes: sound trees (every non-root page at least half
// full, leaves on one level), the input keys in order, the root last.
TEST(NtxBuild, PlannedTreesAreSoundForManySizes)
{
    tabletest::TempDir dir;
    for (std::uint32_t kl : {1u, 10u, 100u, 250u}) {
        const std::uint16_t m = NtxMaxItems(kl);
        for (std::uint64_t n : {std::uint64_t(1), std::uint64_t(m), std::uint64_t(m) + 1, std::uint64_t(m + 1) * (m + 1),
                                std::uint64_t(m + 1) * (m + 1) - 1, std::uint64_t(777), std::uint64_t(20000)}) {
            std::vector<Key> keys;
            for (std::uint64_t i = 0; i < n; ++i) {
                char t[24];
                std::snprintf(t, sizeof t, "%07llu", static_cast<unsigned long long>(i * 13 % (n + 3)));
                std::string k = std::string(t).substr(0, kl);
                k.resize(kl, ' ');
                keys.push_back({k, std::uint32_t(i + 1)});
            }
            std::sort(keys.begin(), keys.end());
            std::uint32_t root = 0;
            auto image = WriteWith(dir.File("t.ntx"), [&](BUILD_PAGE_SINK &sink) {
                NTX_BUILDER b(&sink, kl, n);
                for (const Key &k : keys) ASSERT_EQ(b.Add(reinterpret_cast<const std::uint8_t *>(k.first.data()), k.second), 0u);
                ASSERT_EQ(b.Finish(&root), 0u);
            });
            ntxtest::NtxShape shape;
            shape.usKeyLength = std::uint16_t(kl);
            const auto header = ntxtest::EmptyNtxImage(shape);
            std::copy(header.begin(), header.begin() + 1024, image.begin());
            plat::PutU32(image.data() + 4, root);
            EXPECT_EQ(root + 1024, image.size()) << "the root is the last page";
            const auto r = ntxtest::CheckNtx(image);
            ASSERT_EQ(r.strError, "") << "kl " << kl << " n " << n;
            ASSERT_EQ(r.aKeys.size(), keys.size());
            EXPECT_TRUE(std::equal(keys.begin(), keys.end(), r.aKeys.begin())) << "kl " << kl << " n " << n;
        }
    }
}

} // namespace
