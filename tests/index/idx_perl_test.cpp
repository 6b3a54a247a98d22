// Single-order IDX files we fill, compact and non-compact, read back by the
// Perl XBase reader with one key per record in key order.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "index/cdx_tags.h"
#include "index/compact_format.h"
#include "index/compact_store.h"
#include "index/compact_tree.h"
#include "index/idx_tree.h"
#include "platform/file.h"
#include "table/table_test_util.h"

namespace {

// bSingleCompact: the reader's CDX code walks the file's own order as a tag
// directory; marking the object as a tag already makes it walk the keys.
std::vector<std::string> PerlWalkIdx(const std::string &file, bool bSingleCompact = false)
{
    const std::string pre = bSingleCompact ? "no warnings; my $orig = \\&XBase::cdx::read_header; "
                                             "*XBase::cdx::read_header = sub { my ($s, %o) = @_; $s->{tag} = \"\"; "
                                             "$orig->($s, %o) }; "
                                           : "";
    // The script sits in single quotes, so the shell leaves its $ signs and double quotes alone;
    // the path follows outside them, unquoted, and becomes $ARGV[0]. With 2>&1 a Perl error
    // arrives as an output line, which ExpectPerl prints as got[0] when the line count is off.
    const std::string cmd = "perl -MXBase::Index -e '" + pre + "my $i = XBase::Index->new($ARGV[0], type => \"C\") or die "
                            "XBase::Index->errstr; $i->prepare_select; while (my @r = $i->fetch) { print \"@r\\n\" }' " +
                            file + " 2>&1";
    std::vector<std::string> out;
    FILE *p = popen(cmd.c_str(), "r");
    // A failed popen yields an empty list, which ExpectPerl reports as a size mismatch.
    if (!p) return out;
    std::array<char, 512> line;
    while (fgets(line.data(), int(line.size()), p)) out.emplace_back(line.data(), strcspn(line.data(), "\n"));
    pclose(p);
    return out;
}

bool OpenRw(const std::string &path, plat::File &f)
{
    return plat::CreateFile(path, plat::kGenericRead | plat::kGenericWrite, 0, plat::kCreateAlways,
                            plat::kFileAttributeNormal, f);
}

// Keys for records 1..n, some equal, in no particular order.
std::multimap<std::string, std::uint32_t> Fill(std::uint32_t n, const std::function<void(const std::string &, std::uint32_t)> &add)
{
    // Since 37 and 700 share no factor, records 1..700 get 700 different keys and later records
    // repeat them. With n = 900, 200 keys occur twice: records 1 and 701 both give K0037, as 701 *
    // 37 = 25937 = 37 * 700 + 37.
    std::multimap<std::string, std::uint32_t> model;
    for (std::uint32_t r = 1; r <= n; ++r) {
        char k[16];
        std::snprintf(k, sizeof k, "K%04u", (r * 37) % 700);
        std::string key(k);
        // The tree takes exactly ulKeyLength bytes, so its key is blank-padded to 10, while the
        // model keeps the bare five characters that ExpectPerl has after trimming.
        key.resize(10, ' ');
        add(key, r);
        model.emplace(std::string(k), r);
    }
    return model;
}

void ExpectPerl(const std::string &path, const std::multimap<std::string, std::uint32_t> &model, bool bSingleCompact = false)
{
    const std::vector<std::string> got = PerlWalkIdx(path, bSingleCompact);
    ASSERT_EQ(got.size(), model.size()) << (got.empty() ? "" : got[0]);
    std::multimap<std::string, std::uint32_t> seen;
    std::string prev;
    for (const std::string &l : got) {
        // Perl prints key and record number joined by a blank, so the last blank separates them
        // even when the key itself carries padding.
        const auto sp = l.rfind(' ');
        std::string k = l.substr(0, sp);
        while (!k.empty() && k.back() == ' ') k.pop_back();
        EXPECT_LE(prev, k);
        prev = k;
        seen.emplace(k, std::uint32_t(std::stoul(l.substr(sp + 1))));
    }
    // Multimap equality compares element by element, and emplace puts an equal key behind those
    // already there. Equal keys must therefore come back in insertion order: 701 before 1 under
    // K0037 would fail.
    EXPECT_EQ(seen, model);
}

TEST(IdxPerl, NonCompactIdxReadsBack)
{
    tabletest::TempDir dir;
    const std::string path = dir.File("t.idx");
    plat::File f;
    ASSERT_TRUE(OpenRw(path, f));
    CIDX_FILE_STORE store(&f, 512, false, path);
    std::uint8_t h[512];
    IdxFormatHeader(512, 10, 0, "CODE", "", h);
    ASSERT_EQ(store.WritePage(0, h), 0u);
    CIDX_ORDER o;
    o.pStore = &store;
    o.pszName = path.c_str();
    o.ucBinary = 1;
    o.ulKeyLength = 10;
    // The header fills the first 512-byte page, so the empty root goes right behind it.
    o.ulRoot = 512;
    o.ulFreeHead = CIDX_NO_PAGE;
    ASSERT_EQ(IdxWriteEmptyRoot(&o, 512), 0u);
    // The ASSERT inside the lambda leaves only the lambda, so Fill goes on with the next record
    // after a failed insert.
    auto model = Fill(900, [&](const std::string &k, std::uint32_t r) {
        bool added;
        ASSERT_EQ(IdxInsertKey(&o, reinterpret_cast<const std::uint8_t *>(k.data()), r, &added), 0u);
    });
    // Page 0 still holds the header formatted before the first insert; this rewrites it from the
    // order's present state, which the Perl reader then relies on.
    ASSERT_EQ(IdxWriteHeader(&o), 0u);
    f.Close();
    ExpectPerl(path, model);
}

TEST(IdxPerl, CompactIdxReadsBack)
{
    tabletest::TempDir dir;
    const std::string path = dir.File("c.idx");
    plat::File f;
    ASSERT_TRUE(OpenRw(path, f));
    CIDX_FILE_STORE store(&f, 512, false, path);
    CIDX_NEW_HEADER nh;
    nh.ulRoot = 1024;
    nh.ulKeyLength = 10;
    nh.ucOptions = CIDX_OPT_COMPACT;
    nh.pszKey = "CODE";
    std::uint8_t h[CIDX_HEADER_SIZE];
    CidxFormatHeader(nh, h);
    ASSERT_EQ(store.WritePage(0, h), 0u);
    // The compact header spans two 512-byte pages, which is why the root starts at 1024 here and
    // not at 512.
    ASSERT_EQ(store.WritePage(512, h + 512), 0u);
    CIDX_ORDER o;
    o.pStore = &store;
    o.pszName = path.c_str();
    o.ulKeyLength = 10;
    o.ulRoot = 1024;
    o.ulFreeHead = 0;
    ASSERT_EQ(CidxWriteEmptyRoot(&o, 1024), 0u);
    auto model = Fill(900, [&](const std::string &k, std::uint32_t r) {
        bool added;
        ASSERT_EQ(CidxInsertKey(&o, reinterpret_cast<const std::uint8_t *>(k.data()), r, 0, &added), 0u);
    });
    ASSERT_EQ(CdxWriteOrderHeader(&o, 0, false, 0), 0u);
    ASSERT_EQ(CdxWriteFileCounter(&store, 3, 1), 0u);
    // The finished header is read back through the store and checked against the final file size
    // before Perl sees it.
    std::uint8_t back[CIDX_HEADER_SIZE];
    ASSERT_EQ(CdxReadHeaderAt(&store, 0, back), 0u);
    CIDX_HEADER_INFO info;
    EXPECT_EQ(CidxCheckHeader(back, store.Size(), 3, &info), 0u);
    f.Close();
    // The reader picks its format by extension: its CDX code reads the
    // compact layout.
    const std::string asCdx = dir.File("c_compact.cdx");
    // A link gives the same bytes a second name ending in .cdx, so no copy can differ from what
    // was written.
    ASSERT_EQ(::symlink(path.c_str(), asCdx.c_str()), 0);
    ExpectPerl(asCdx, model, true);
}

} // namespace
