// Broken CDX, JXK and IDX files: each case damages a good file in one way
// and must end in the corruption error of its kind, never in a crash or a
// read outside the file (the sanitizers watch the walk).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "case_names.h"
#include "index/cdx_tags.h"
#include "index/compact_format.h"
#include "index/compact_store.h"
#include "index/compact_tree.h"
#include "index/idx_tree.h"
#include "platform/byteorder.h"
#include "table/table_test_util.h"

namespace {

using Image = std::vector<std::uint8_t>;

// The damage functions patch these headers directly: the root is at +0, the free head at +4 and
// the key length at +12.
constexpr std::uint32_t kNameTag = 0x600;   // tag headers of tcdx.cdx
constexpr std::uint32_t kDtTag = 0x1E00;

std::uint32_t U32(const Image &img, std::uint32_t ofs) { return plat::GetU32(img.data() + ofs); }

// The leftmost leaf below a page of a compact order.
std::uint32_t LeftmostLeaf(const Image &img, std::uint32_t page, std::uint32_t kl)
{
    while (!(plat::GetU16(img.data() + page) & CIDX_ATTR_LEAF)) page = CidxBranchChild(img.data() + page, 0, kl, 512);
    // A root that is already a leaf comes back unchanged. Child pointers here are byte offsets,
    // used as they are. The loop checks no bounds, so a damage function has to find its leaf
    // before it breaks the pages above it.
    return page;
}

// Opens a compound file image and uses every tag: both walks, a seek, an
// insert and a delete. The first error, or 0.
INTERNAL_ERROR UseCompound(const Image &img, bool bJxk)
{
    CIDX_MEMORY_STORE probe(512, bJxk);
    probe.vImage = img;
    std::uint8_t h[CIDX_HEADER_SIZE];
    // The copy below needs a whole header, so a shorter image is answered here with the error of
    // its kind.
    if (img.size() < CIDX_HEADER_SIZE) return bJxk ? JXK_ERR_CORRUPT : CIDX_ERR_CORRUPT;
    std::memcpy(h, img.data(), CIDX_HEADER_SIZE);
    CIDX_HEADER_INFO fi;
    INTERNAL_ERROR e = bJxk ? CidxCheckJxkHeader(h, img.size(), &fi) : CidxCheckHeader(h, img.size(), 3, &fi);
    if (e) return e;
    // The page size comes out of the header just checked, so the store for the walks can only be
    // built now.
    CIDX_MEMORY_STORE store(fi.ulPageSize, bJxk);
    // The insert and delete below change this copy and leave img as it was, so a caller can damage
    // and use the same image again.
    store.vImage = img;
    CIDX_ORDER dir;
    CdxDirectoryOrder(&store, fi, bJxk, "broken", &dir);
    std::vector<CDX_TAG> tags;
    // The first error ends the run at once, so a case's expected code names the first check its
    // damage trips, not the only one it could trip.
    if ((e = CdxLoadTags(&dir, bJxk, &tags)) != 0) return e;
    for (const CDX_TAG &t : tags) {
        std::string name;
        if ((e = CdxGetTagName(&dir, t.ulHeaderPos, &name)) != 0) return e;
        CIDX_ORDER o;
        CdxTagOrder(&store, t, bJxk, 0, ' ', "broken", &o);
        CIDX_PATH p;
        std::uint32_t r = 0;
        // A step limit for both walks, so that a cycle in the links cannot hang the test. The
        // counter is shared: 1000 keys leave it at 1000 after the forward walk, and the backward
        // walk goes on from there up to 200000. Reaching the limit is not an error by itself.
        std::uint64_t guard = 0;
        if ((e = CidxGoTop(&o, &p, &r)) != 0) return e;
        while (r && ++guard < 100000)
            if ((e = CidxNextKey(&o, &p, &r)) != 0) return e;
        if ((e = CidxGoBottom(&o, &p, &r)) != 0) return e;
        while (r && ++guard < 200000)
            if ((e = CidxPrevKey(&o, &p, &r)) != 0) return e;
        // The key only has to have the right length; whether the seek finds it does not matter.
        // Record 4242 is not in the fixture's 1000 records nor in the 400 of FilledJxk, so the
        // insert adds an entry and the delete takes the same one out.
        std::vector<std::uint8_t> key(o.ulKeyLength, 'M');
        bool exact, flag;
        if ((e = CidxSeek(&o, key.data(), o.ulKeyLength, false, &p, &r, &exact)) != 0) return e;
        if ((e = CidxInsertKey(&o, key.data(), 4242, 0, &flag)) != 0) return e;
        if ((e = CidxDeleteKey(&o, key.data(), 4242, &flag)) != 0) return e;
    }
    return 0;
}

Image Fixture(const char *name) { return tabletest::ReadBytes(std::string(JEX_FIXTURES_DIR) + "/" + name); }

// One way to break a good image in place and the error that must follow. The text also becomes the
// test's name with everything but letters and digits dropped, so two cases of a suite must not
// differ in punctuation alone.
struct Broken {
    const char *what;
    std::function<void(Image &)> damage;
    INTERNAL_ERROR expected;
};
void PrintTo(const Broken &c, std::ostream *os) { *os << c.what; }


class BrokenCdx : public ::testing::TestWithParam<Broken> {};

TEST_P(BrokenCdx, AnswersTheCorruptionError)
{
    Image img = Fixture("tcdx.cdx");
    // Using the undamaged image first means that an error further down comes from the damage
    // alone.
    ASSERT_EQ(UseCompound(img, false), 0u) << "the good file must work";
    GetParam().damage(img);
    EXPECT_EQ(UseCompound(img, false), GetParam().expected) << GetParam().what;
}

// Offsets below 1024 patch the file header, and 1024 is the directory's root page. Within a page,
// +0 holds the attributes, +2 the entry count, +4 the left and +8 the right sibling; branch
// entries start at +12. The pool case asks for 400 + 200 = 600 bytes where only 512 lie between
// offset 512 and the root page. The 20 passed to the branch and leaf helpers is the key length of
// the NAME tag and must match it, as it decides where a child pointer lies.
const Broken kBrokenCdx[] = {
    {"truncated to the header", [](Image &i) { i.resize(1024); }, CIDX_ERR_CORRUPT},
    {"length not a multiple of 512", [](Image &i) { i.resize(i.size() - 100); }, CIDX_ERR_CORRUPT},
    {"truncated inside a tag", [](Image &i) { i.resize(0x2600); }, CIDX_ERR_CORRUPT},
    {"directory key length 0", [](Image &i) { plat::PutU16(i.data() + 12, 0); }, CIDX_ERR_CORRUPT},
    {"directory key length 241", [](Image &i) { plat::PutU16(i.data() + 12, 241); }, CIDX_ERR_CORRUPT},
    {"root past the end", [](Image &i) { plat::PutU32(i.data(), 0x100000); }, CIDX_ERR_CORRUPT},
    {"root unaligned", [](Image &i) { plat::PutU32(i.data(), 1030); }, CIDX_ERR_CORRUPT},
    {"expression pools too long", [](Image &i) { plat::PutU16(i.data() + 510, 400); plat::PutU16(i.data() + 506, 200); },
     CIDX_ERR_CORRUPT},
    {"descending flag 2", [](Image &i) { plat::PutU16(i.data() + 502, 2); }, CIDX_ERR_CORRUPT},
    {"SIx key expression, any case", [](Image &i) { std::memcpy(i.data() + 512, "sxnum(AMT)", 11); }, CIDX_ERR_SIX_EXPR},
    {"tag free head -1", [](Image &i) { plat::PutU32(i.data() + kNameTag + 4, 0xFFFFFFFFu); }, CIDX_ERR_CORRUPT},
    {"tag root past the end", [](Image &i) { plat::PutU32(i.data() + kNameTag, 0x7FFFFE00); }, CIDX_ERR_CORRUPT},
    {"tag key length 250", [](Image &i) { plat::PutU16(i.data() + kDtTag + 12, 250); }, CIDX_ERR_CORRUPT},
    {"directory entry count past the page", [](Image &i) { plat::PutU16(i.data() + 1024 + 2, 0x7000); }, CIDX_ERR_CORRUPT},
    {"directory names a header past the end",
     [](Image &i) {
         // entry 0's record number (16 bits, then the counts)
         plat::PutU16(i.data() + 1024 + 24, 0xFE00);
     },
     CIDX_ERR_CORRUPT},
    {"directory leaf is its own right sibling", [](Image &i) { plat::PutU32(i.data() + 1024 + 8, 1024); plat::PutU16(i.data() + 1024, 2); },
     CIDX_ERR_LINKS},
    {"interior page without entries", [](Image &i) { plat::PutU16(i.data() + U32(i, kNameTag) + 2, 0); },
     CIDX_ERR_EMPTY_PAGE},
    {"interior count past capacity", [](Image &i) { plat::PutU16(i.data() + U32(i, kNameTag) + 2, 40); },
     CIDX_ERR_CORRUPT},
    {"interior child 0", [](Image &i) { CidxPutBranch(i.data() + U32(i, kNameTag), 0, 20, i.data() + U32(i, kNameTag) + 12, 1, 0); },
     CIDX_ERR_CORRUPT},
    {"leaf entry count larger than its data",
     [](Image &i) { plat::PutU16(i.data() + LeftmostLeaf(i, U32(i, kNameTag), 20) + 2, 160); }, CIDX_ERR_CORRUPT},
    {"leaf widths that do not add up",
     [](Image &i) { i[LeftmostLeaf(i, U32(i, kNameTag), 20) + CIDX_OFS_RECNO_BITS] = 3; }, CIDX_ERR_CORRUPT},
    {"leaf sibling loop",
     [](Image &i) {
         // The right link is made to name the leaf itself, so the forward walk has to notice the
         // bad link instead of reading the same keys again.
         const std::uint32_t leaf = LeftmostLeaf(i, U32(i, kNameTag), 20);
         plat::PutU32(i.data() + leaf + 8, leaf);
     },
     CIDX_ERR_LINKS},
    {"right sibling whose back link names another page",
     [](Image &i) {
         // Only the neighbour's left link changes, to the directory page at 0x400. The right link
         // that leads there stays valid, so the error must come from comparing the two directions.
         const std::uint32_t leaf = LeftmostLeaf(i, U32(i, kNameTag), 20);
         const std::uint32_t right = U32(i, leaf + 8);
         plat::PutU32(i.data() + right + 4, 0x400);
     },
     CIDX_ERR_LINKS},
    {"interior page that points at itself",
     [](Image &i) {
         // Entry 0 is rewritten with its own key, read from +12 of the same page, and the page as
         // its child. A descent then never meets a leaf, so the limit on levels has to stop it.
         // LeftmostLeaf would not end on such an image.
         const std::uint32_t root = U32(i, kNameTag);
         CidxPutBranch(i.data() + root, 0, 20, i.data() + root + 12, 1, root);
     },
     CIDX_ERR_LEVELS},
};

INSTANTIATE_TEST_SUITE_P(Table, BrokenCdx, ::testing::ValuesIn(kBrokenCdx),
                         casenames::FromPrinted());

// Builds a directory by hand with 51 entries, one more than CdxLoadTags takes.
TEST(BrokenCdx, MoreThanFiftyTagsIsRefused)
{
    CIDX_MEMORY_STORE store(512, false);
    // The zero bytes take the place of the file header, so that the root page is appended behind
    // them.
    store.vImage.assign(1024, 0);
    CIDX_ORDER dir;
    dir.pStore = &store;
    dir.ulKeyLength = 10;
    dir.ucBinary = 1;
    dir.ulFreeHead = 0;
    std::uint32_t root;
    ASSERT_EQ(store.AppendPage(&root), 0u);
    // The order must know its root before the empty page is written and keys go in.
    dir.ulRoot = root;
    ASSERT_EQ(CidxWriteEmptyRoot(&dir, root), 0u);
    for (int t = 0; t < 51; ++t) {
        char n[11];
        // The name is padded to the directory's key length of 10: t = 5 gives "TAG5" and six
        // blanks. The eleventh byte is the terminator, which is not part of the key.
        std::snprintf(n, sizeof n, "TAG%-7d", t);
        bool added;
        // In a directory the record number is the position of the tag's header, here 5120 for the
        // first entry and 30720 for the last. No header is written at these places, so the error
        // expected below must come from the number of entries.
        ASSERT_EQ(CidxInsertKey(&dir, reinterpret_cast<const std::uint8_t *>(n), 512u * (10 + t), 0, &added), 0u);
    }
    std::vector<CDX_TAG> tags;
    EXPECT_EQ(CdxLoadTags(&dir, false, &tags), CDX_ERR_TOO_MANY_TAGS);
    // Counting has no such limit: it still reports all 51 entries that loading refuses.
    std::uint32_t count = 0;
    ASSERT_EQ(CdxCountTags(&dir, &count), 0u);
    EXPECT_EQ(count, 51u);
}

// ---- JXK headers ----

Image GoodJxk(std::uint32_t pageSize, std::uint32_t version)
{
    // Two pages, but at least 2048 bytes: 512-byte pages give four of them, 4096-byte pages give
    // 8192 bytes in two. The zero fill also serves as the entry count of the empty root.
    Image img(std::max<std::uint32_t>(pageSize, 1024) * 2, 0);
    CIDX_NEW_HEADER h;
    h.bJxk = true;
    // A JXK root is a page number. The header takes 1024 bytes, so the first page behind it is
    // page 1 when one page can hold the header and page 2 when pages have 512 bytes.
    h.ulRoot = pageSize >= 1024 ? 1 : 2;
    h.ulKeyLength = 128;
    h.ulVersion = version;
    h.ulPageSize = pageSize;
    CidxFormatHeader(h, img.data());
    if (img.size() < (h.ulRoot + 1) * pageSize) img.resize((h.ulRoot + 1) * pageSize);
    // An empty root leaf without siblings, so walks over the directory end at once and no tags are
    // found.
    plat::PutU16(img.data() + h.ulRoot * pageSize, CIDX_ATTR_LEAF | CIDX_ATTR_ROOT);
    plat::PutU32(img.data() + h.ulRoot * pageSize + 4, CIDX_NO_PAGE);
    plat::PutU32(img.data() + h.ulRoot * pageSize + 8, CIDX_NO_PAGE);
    return img;
}

// A header case starts from GoodJxk with this page size and version. An empty damage function
// leaves the image good.
struct JxkCase {
    const char *what;
    std::uint32_t pageSize, version;
    std::function<void(Image &)> damage;
    INTERNAL_ERROR expected;
};
void PrintTo(const JxkCase &c, std::ostream *os) { *os << c.what; }


class JxkHeaders : public ::testing::TestWithParam<JxkCase> {};

TEST_P(JxkHeaders, AreCheckedAtOpen)
{
    const JxkCase &c = GetParam();
    Image img = GoodJxk(c.pageSize, c.version);
    // Calling an empty std::function throws, so the good cases must skip it.
    if (c.damage) c.damage(img);
    CIDX_HEADER_INFO info;
    EXPECT_EQ(CidxCheckJxkHeader(img.data(), img.size(), &info), c.expected) << c.what;
    // Only an untouched image is used in full. A patched header can pass its check, as with key
    // length 4082, and yet no longer fit the pages behind it.
    if (c.expected == 0 && !c.damage) {
        EXPECT_EQ(UseCompound(img, true), 0u) << c.what;
    }
}

// Version is at +8, key length at +12, header size at +16 and page size at +18. The two long keys
// lie on either side of the limit: behind its 12-byte head a page must hold two branch entries of
// key plus 8 bytes, and 2 * (4082 + 8) = 8180 is just 8192 - 12, while 4083 needs 8182. Root
// 0x40000000 times 512 would wrap to 0 in 32 bits, so the range check must not multiply in that
// width.
INSTANTIATE_TEST_SUITE_P(
    Table, JxkHeaders,
    ::testing::Values(
        JxkCase{"good, 512-byte pages", 512, 2, nullptr, 0}, JxkCase{"good, 4096-byte pages", 4096, 2, nullptr, 0},
        JxkCase{"version 1 reads 512-byte pages whatever the field says", 512, 1,
                [](Image &i) { plat::PutU16(i.data() + 18, 4096); }, 0},
        JxkCase{"version 0", 512, 2, [](Image &i) { plat::PutU32(i.data() + 8, 0); }, JXK_ERR_VERSION},
        JxkCase{"version 5", 512, 2, [](Image &i) { plat::PutU32(i.data() + 8, 5); }, JXK_ERR_VERSION},
        JxkCase{"page size 256", 512, 2, [](Image &i) { plat::PutU16(i.data() + 18, 256); }, JXK_ERR_CORRUPT},
        JxkCase{"page size 16384", 512, 2, [](Image &i) { plat::PutU16(i.data() + 18, 16384); }, JXK_ERR_CORRUPT},
        JxkCase{"key length 4082 opens", 8192, 4, [](Image &i) { plat::PutU16(i.data() + 12, 4082); }, 0},
        JxkCase{"key length 4083", 8192, 4, [](Image &i) { plat::PutU16(i.data() + 12, 4083); }, JXK_ERR_CORRUPT},
        JxkCase{"header size 512", 512, 2, [](Image &i) { plat::PutU16(i.data() + 16, 512); }, JXK_ERR_CORRUPT},
        JxkCase{"file shorter than two 2048-byte pages", 2048, 2, [](Image &i) { i.resize(2048); }, JXK_ERR_CORRUPT},
        JxkCase{"root inside the header", 512, 2, [](Image &i) { plat::PutU32(i.data(), 1); }, JXK_ERR_CORRUPT},
        JxkCase{"root past the end", 512, 2, [](Image &i) { plat::PutU32(i.data(), 0x40000000); }, JXK_ERR_CORRUPT},
        JxkCase{"free head past the end", 512, 2, [](Image &i) { plat::PutU32(i.data() + 4, 99); }, JXK_ERR_CORRUPT},
        JxkCase{"size not a multiple of the page", 1024, 2, [](Image &i) { i.resize(i.size() + 512); }, JXK_ERR_CORRUPT}),
                         casenames::FromPrinted());

// ---- JXK files with tags ----

constexpr std::uint32_t kJxkPage = 1024;

// A JXK of 1024-byte pages with two tags of 400 keys (key lengths 12 and
// 40); *pTags gets the tags' header pages.
Image FilledJxk(std::vector<std::uint32_t> *pTags = nullptr)
{
    CIDX_MEMORY_STORE store(kJxkPage, true);
    store.vImage = GoodJxk(kJxkPage, 2);
    CIDX_HEADER_INFO fi;
    EXPECT_EQ(CidxCheckJxkHeader(store.vImage.data(), store.Size(), &fi), 0u);
    CIDX_ORDER dir;
    CdxDirectoryOrder(&store, fi, true, "good", &dir);
    // Each round adds a tag to the directory, reads its header back into the form CdxTagOrder
    // wants, and then fills the tag through the normal insert, so page splits happen as in real
    // use.
    for (const std::uint32_t kl : {12u, 40u}) {
        CIDX_NEW_HEADER th;
        th.bJxk = true;
        th.ulKeyLength = kl;
        th.ucOptions = CIDX_OPT_COMPACT;
        th.ucPad = ' ';
        th.pszKey = "F";
        std::uint8_t img[CIDX_HEADER_SIZE];
        CidxFormatHeader(th, img);
        CDX_TAG t;
        std::uint32_t root = 0;
        EXPECT_EQ(CdxAddTag(&dir, ("T" + std::to_string(kl)).c_str(), img, &t.ulHeaderPos, &root), 0u);
        EXPECT_EQ(CidxCheckTagHeader(img, store.Size(), true, kJxkPage, &t.stHeader), 0u);
        CIDX_ORDER o;
        CdxTagOrder(&store, t, true, 0, ' ', "good", &o);
        for (std::uint32_t r = 1; r <= 400; ++r) {
            std::vector<std::uint8_t> key(kl, ' ');
            // 7 and 400 share no factor, so the 400 records get 400 different keys, K7 for record
            // 1 and K0 for record 400. They do not arrive in sorted order, so inserts land all
            // over the tree.
            const std::string k = "K" + std::to_string(r * 7 % 400);
            std::memcpy(key.data(), k.data(), std::min<std::size_t>(k.size(), kl));
            bool added;
            EXPECT_EQ(CidxInsertKey(&o, key.data(), r, 0, &added), 0u);
        }
        // The inserts may have moved the root or the free head, which so far stand only in o.
        // Without this write the tag header would still name the old ones.
        EXPECT_EQ(CdxWriteOrderHeader(&o, t.ulHeaderPos, true, 1), 0u);
        if (pTags) pTags->push_back(t.ulHeaderPos);
    }
    // Adding tags can change the directory's root and free head in dir, so they are copied into
    // the file header before the image is handed out.
    plat::PutU32(store.vImage.data() + CIDX_HOFS_ROOT, dir.ulRoot);
    plat::PutU32(store.vImage.data() + CIDX_HOFS_FREE, dir.ulFreeHead);
    return store.vImage;
}

// The leftmost leaf of a JXK tag (page numbers).
std::uint32_t JxkLeftmostLeaf(const Image &img, std::uint32_t tagPage, std::uint32_t kl)
{
    // Root and child pointers of a JXK are page numbers, hence the multiplication at each access.
    // kl must be the key length of this tag, since it sets where the child pointer lies.
    std::uint32_t page = U32(img, tagPage * kJxkPage);
    while (!(plat::GetU16(img.data() + page * kJxkPage) & CIDX_ATTR_LEAF))
        page = CidxBranchChild(img.data() + page * kJxkPage, 0, kl, kJxkPage);
    return page;
}

// Like Broken, but the damage also gets the header pages of the tags, which are known only once
// FilledJxk has built the file.
struct BrokenTagged {
    const char *what;
    std::function<void(Image &, const std::vector<std::uint32_t> &)> damage;
    INTERNAL_ERROR expected;
};
void PrintTo(const BrokenTagged &c, std::ostream *os) { *os << c.what; }


class BrokenJxk : public ::testing::TestWithParam<BrokenTagged> {};

TEST_P(BrokenJxk, AnswersTheCorruptionError)
{
    std::vector<std::uint32_t> tags;
    Image img = FilledJxk(&tags);
    // The cases index tags 0 and 1 without a check, so the test must stop here if one is absent.
    ASSERT_EQ(tags.size(), 2u);
    ASSERT_EQ(UseCompound(img, true), 0u) << "the good file must work";
    GetParam().damage(img, tags);
    EXPECT_EQ(UseCompound(img, true), GetParam().expected) << GetParam().what;
}

using Tags = std::vector<std::uint32_t>;

// t[0] is the tag with 12-byte keys and t[1] the one with 40-byte keys, in the order FilledJxk
// adds them. Key length 600 is too long because two branch entries need 2 * 608 = 1216 bytes and a
// page has only 1024.
INSTANTIATE_TEST_SUITE_P(
    Table, BrokenJxk,
    ::testing::Values(
        BrokenTagged{"truncated inside the second tag",
                     [](Image &i, const Tags &t) { i.resize((t[1] + 1) * kJxkPage); }, JXK_ERR_CORRUPT},
        BrokenTagged{"tag key length 0",
                     [](Image &i, const Tags &t) { plat::PutU16(i.data() + t[0] * kJxkPage + 12, 0); }, JXK_ERR_CORRUPT},
        BrokenTagged{"tag key length too long for two entries in a page",
                     [](Image &i, const Tags &t) { plat::PutU16(i.data() + t[0] * kJxkPage + 12, 600); }, JXK_ERR_CORRUPT},
        BrokenTagged{"tag root past the end",
                     [](Image &i, const Tags &t) { plat::PutU32(i.data() + t[1] * kJxkPage, 0x100000); }, JXK_ERR_CORRUPT},
        BrokenTagged{"tag free head -1",
                     [](Image &i, const Tags &t) { plat::PutU32(i.data() + t[1] * kJxkPage + 4, 0xFFFFFFFFu); }, JXK_ERR_CORRUPT},
        BrokenTagged{"directory names a header page past the end",
                     [](Image &i, const Tags &) {
                         // entry 0's record number: the low bits of the first packed entry
                         const std::uint32_t leaf = U32(i, 0) * kJxkPage;
                         plat::PutU16(i.data() + leaf + 24, 0x7FFF);
                     },
                     JXK_ERR_CORRUPT},
        BrokenTagged{"directory leaf count past its data",
                     [](Image &i, const Tags &) { plat::PutU16(i.data() + U32(i, 0) * kJxkPage + 2, 300); }, CIDX_ERR_CORRUPT},
        BrokenTagged{"leaf sibling loop",
                     [](Image &i, const Tags &t) {
                         // The length passed has to belong to the tag: 40 goes with t[1], 12 with
                         // t[0].
                         const std::uint32_t leaf = JxkLeftmostLeaf(i, t[1], 40);
                         plat::PutU32(i.data() + leaf * kJxkPage + 8, leaf);
                     },
                     CIDX_ERR_LINKS},
        BrokenTagged{"leaf entry count past its data",
                     [](Image &i, const Tags &t) {
                         plat::PutU16(i.data() + JxkLeftmostLeaf(i, t[0], 12) * kJxkPage + 2, 900);
                     },
                     CIDX_ERR_CORRUPT},
        BrokenTagged{"interior page without entries",
                     [](Image &i, const Tags &t) { plat::PutU16(i.data() + U32(i, t[1] * kJxkPage) * kJxkPage + 2, 0); },
                     CIDX_ERR_EMPTY_PAGE}),
                         casenames::FromPrinted());

// ---- non-compact IDX ----

Image GoodIdx()
{
    // The smallest good file: a 512-byte header and one node at byte 512, an empty root leaf
    // without siblings, for keys of 10 bytes.
    Image img(1024, 0);
    IdxFormatHeader(512, 10, 0, "CODE", "", img.data());
    plat::PutU16(img.data() + 512, CIDX_ATTR_LEAF | CIDX_ATTR_ROOT);
    plat::PutU32(img.data() + 512 + 4, CIDX_NO_PAGE);
    plat::PutU32(img.data() + 512 + 8, CIDX_NO_PAGE);
    return img;
}

// Does for an IDX what UseCompound does for a compound file: header check, forward walk, insert,
// delete, stopping at the first error. There is no tag directory, so the order is filled straight
// from the header.
INTERNAL_ERROR UseIdx(const Image &img)
{
    IDX_HEADER_INFO info;
    INTERNAL_ERROR e = IdxCheckHeader(img.data(), img.size(), &info);
    if (e) return e;
    CIDX_MEMORY_STORE store(512, false);
    store.vImage = img;
    CIDX_ORDER o;
    o.pStore = &store;
    o.ucBinary = 1;
    o.ulRoot = info.ulRoot;
    o.ulFreeHead = info.ulFreeHead;
    o.ulKeyLength = info.ulKeyLength;
    CIDX_PATH p;
    std::uint32_t r;
    if ((e = IdxGoTop(&o, &p, &r)) != 0) return e;
    while (r)
        if ((e = IdxNextKey(&o, &p, &r)) != 0) return e;
    std::vector<std::uint8_t> key(o.ulKeyLength, 'K');
    bool flag;
    // The good file holds no keys, so this puts the first one into the empty root and the next
    // call takes it out again.
    if ((e = IdxInsertKey(&o, key.data(), 7, &flag)) != 0) return e;
    return IdxDeleteKey(&o, key.data(), 7, &flag);
}

class BrokenIdx : public ::testing::TestWithParam<Broken> {};

TEST_P(BrokenIdx, AnswersTheCorruptionError)
{
    Image img = GoodIdx();
    ASSERT_EQ(UseIdx(img), 0u);
    GetParam().damage(img);
    EXPECT_EQ(UseIdx(img), GetParam().expected) << GetParam().what;
}

// An entry is the 10-byte key and a 4-byte number, so 35 entries take 490 of the 500 bytes and 36
// would take 504. The unterminated expression is 221 letters from offset 16 on, which leaves no
// zero byte in its field.
INSTANTIATE_TEST_SUITE_P(
    Table, BrokenIdx,
    ::testing::Values(
        Broken{"a 512-byte file", [](Image &i) { i.resize(512); }, CIDX_ERR_CORRUPT},
        Broken{"key length 241", [](Image &i) { plat::PutU16(i.data() + 12, 241); }, CIDX_ERR_CORRUPT},
        Broken{"root in the header", [](Image &i) { plat::PutU32(i.data(), 0); }, CIDX_ERR_CORRUPT},
        Broken{"free head past the end", [](Image &i) { plat::PutU32(i.data() + 4, 4096); }, CIDX_ERR_CORRUPT},
        Broken{"key expression without its end", [](Image &i) { std::memset(i.data() + 16, 'A', 221); },
               CIDX_ERR_CORRUPT},
        Broken{"SIx key expression", [](Image &i) { std::memcpy(i.data() + 16, "SXCHAR(CODE)", 13); }, CIDX_ERR_SIX_EXPR},
        Broken{"node count past the 500-byte area", [](Image &i) { plat::PutU16(i.data() + 512 + 2, 36); },
               CIDX_ERR_CORRUPT},
        Broken{"interior node with a zero child",
               [](Image &i) {
                   // Without the leaf bit the empty root counts as an interior node. One entry is
                   // then claimed, and as its bytes are still zero its child is 0. The last case
                   // leaves the count at 0 as well and gets the empty-page error instead.
                   plat::PutU16(i.data() + 512, CIDX_ATTR_ROOT);
                   plat::PutU16(i.data() + 512 + 2, 1);
               },
               IDX_ERR_OFFSET},
        Broken{"interior node without entries", [](Image &i) { plat::PutU16(i.data() + 512, CIDX_ATTR_ROOT); },
               CIDX_ERR_EMPTY_PAGE}),
                         casenames::FromPrinted());

} // namespace

namespace {

struct NameCase {
    const char *index, *table;
    bool structural;
};
// Letter case survives in the test name, which keeps the first two cases apart although they
// differ in nothing else.
void PrintTo(const NameCase &c, std::ostream *os) { *os << c.index << " for " << c.table; }


class StructuralName : public ::testing::TestWithParam<NameCase> {};

TEST_P(StructuralName, FollowsTheTableName)
{
    EXPECT_EQ(CdxIsStructuralName(GetParam().index, GetParam().table), GetParam().structural)
        << GetParam().index << " / " << GetParam().table;
}

// The stem must match whole and regardless of case, so t.cdx does not belong to tx.dbf, and the
// extension must be that of a CDX. The last pair tries an index name that is no longer than ".cdx"
// itself.
INSTANTIATE_TEST_SUITE_P(Table, StructuralName,
                         ::testing::Values(NameCase{"/d/TCDX.CDX", "/d/tcdx.dbf", true},
                                           NameCase{"/d/tcdx.cdx", "/d/TCDX.DBF", true},
                                           NameCase{"/d/other.cdx", "/d/tcdx.dbf", false},
                                           NameCase{"/d/t.cdx", "/d/tx.dbf", false},
                                           NameCase{"/d/tcdx.idx", "/d/tcdx.dbf", false},
                                           NameCase{"a.cd", "a.dbf", false}),
                         casenames::FromPrinted());

} // namespace
