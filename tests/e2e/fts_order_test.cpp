// A content order over UDP: the test writes a CDX beside the NTX fixture
// table (NOTE M, "memo text for record i") holding one content tag on NOTE
// whose options block sets its own word rules (minimum length 2, the noise
// word "text"), with the keys of every record's words. Opened by a client
// (request 8), the order's rules govern CONTAINS on NOTE: noise words and
// short words leave a condition without search words (7103), and filters
// select exactly the records a brute-force match selects, also through
// CONTAINS(*, ...). Set command 47 passes the sound order, and after one key
// is removed from the file on purpose it answers 7017.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "index/cdx_tags.h"
#include "index/compact_format.h"
#include "index/compact_store.h"
#include "index/fts_maint.h"
#include "platform/byteorder.h"
#include "platform/file.h"
#include "table/table_test_util.h"

using namespace jextest;

namespace {

constexpr std::uint32_t kKeyLength = 16;
constexpr std::uint32_t kOptionsPos = 1536;

FTS_OPTIONS Options()
{
    FTS_OPTIONS o;
    o.ulFlags = FTS_OPT_KEEP_SCORE;
    o.ulMinWordLength = 2;
    o.ulMaxWordLength = kKeyLength;
    o.strDelimiters = " ";
    o.strNoise = "text";
    return o;
}

// The words of record i's memo under the order's rules.
std::string Note(std::uint32_t i) { return "memo text for record " + std::to_string(i); }

// Writes the CDX: file header, directory root, the options block page, then
// the tag (header and tree) filled with every record's words.
void BuildCdx(const std::string &path, std::uint32_t ulRecords, const std::string &skipWord = "",
              std::uint32_t ulSkipRecord = 0)
{
    std::vector<std::uint8_t> img(kOptionsPos + CIDX_PAGE_SIZE, 0);
    CIDX_NEW_HEADER h;
    h.ulRoot = CIDX_HEADER_SIZE;
    h.ulKeyLength = CDX_TAG_NAME_LENGTH;
    h.ucOptions = CIDX_OPT_COMPACT | CIDX_OPT_COMPOUND;
    CidxFormatHeader(h, img.data());
    plat::PutU16(img.data() + CIDX_HEADER_SIZE, CIDX_ATTR_LEAF | CIDX_ATTR_ROOT);
    plat::PutU32(img.data() + CIDX_HEADER_SIZE + 4, CIDX_NO_PAGE);
    plat::PutU32(img.data() + CIDX_HEADER_SIZE + 8, CIDX_NO_PAGE);
    const std::vector<std::uint8_t> block = FtsFormatOptionsBlock(Options());
    ASSERT_LE(block.size(), CIDX_PAGE_SIZE);
    std::copy(block.begin(), block.end(), img.begin() + kOptionsPos);
    tabletest::WriteBytes(path, img);

    plat::File f;
    ASSERT_TRUE(plat::CreateFile(path, plat::kGenericRead | plat::kGenericWrite, 0, plat::kOpenExisting,
                                 plat::kFileAttributeNormal, f));
    CIDX_FILE_STORE store(&f, CIDX_PAGE_SIZE, false, path);
    std::uint8_t fh[CIDX_HEADER_SIZE];
    ASSERT_EQ(CdxReadHeaderAt(&store, 0, fh), 0u);
    CIDX_HEADER_INFO fi;
    ASSERT_EQ(CidxCheckHeader(fh, store.Size(), 2, &fi), 0u);
    CIDX_ORDER dir;
    CdxDirectoryOrder(&store, fi, false, path.c_str(), &dir);
    CIDX_NEW_HEADER th;
    th.ulKeyLength = kKeyLength;
    th.ucOptions = CIDX_OPT_COMPACT | CIDX_OPT_EXTENDED;
    th.pszKey = "NOTE";
    std::uint8_t timg[CIDX_HEADER_SIZE];
    CidxFormatHeader(th, timg);
    plat::PutU32(timg + CDX_HOFS_EXT_OPTIONS, CIDX_OPT_CONTENT);
    plat::PutU32(timg + CDX_HOFS_FTS_POS, kOptionsPos);
    std::uint32_t pos = 0, root = 0;
    ASSERT_EQ(CdxAddTag(&dir, "WORDS", timg, &pos, &root), 0u);
    plat::PutU32(fh + CIDX_HOFS_ROOT, dir.ulRoot);
    plat::PutU32(fh + CIDX_HOFS_FREE, dir.ulFreeHead);
    ASSERT_EQ(store.WritePage(0, fh), 0u);

    std::vector<CDX_TAG> tags;
    ASSERT_EQ(CdxLoadTags(&dir, false, &tags), 0u);
    ASSERT_EQ(tags.size(), 1u);
    CIDX_ORDER o;
    CdxTagOrder(&store, tags[0], false, 0, ' ', path.c_str(), &o);
    FTS_TREE_KEYS k(&o);
    FTS_DESCRIPTOR d;
    ASSERT_EQ(FtsCreateDescriptor(FtsArgsFromOptions(Options(), 0, 0), &d, 0), 0u);
    for (std::uint32_t r = 1; r <= ulRecords; ++r) {
        const std::string text = Note(r);
        FTS_WORDLIST none, l;
        FtsSetText(text.data(), std::uint32_t(text.size()), &l);
        ASSERT_EQ(FtsSplitWords(true, true, true, d, &l), 0u);
        ASSERT_EQ(FtsUpdateWordKeys(k, d, r, none, l, false), 0u);
    }
    if (!skipWord.empty()) {
        ASSERT_EQ(k.DeleteKey(FtsWordKey(k, skipWord).data(), ulSkipRecord), 0u);
    }
    ASSERT_EQ(CdxWriteOrderHeader(&o, tags[0].ulHeaderPos, false, 0), 0u);
}

class FtsOrderE2e : public ServerProcessTest<> {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(StartWithData());
        for (const char *f : {"tntx.dbf", "tntx.dbt"})
            tabletest::WriteBytes(data_ + "/" + f, tabletest::ReadBytes(std::string(JEX_FIXTURES_DIR) + "/" + f));
        path_ = data_ + "/tntx.dbf";
        cdx_ = data_ + "/words.cdx";
    }

    std::uint16_t Open(WireClient &c)
    {
        ConnectOptions o;
        o.path = data_;
        ConnectReply cr;
        if (!c.Connect(o, &cr) || cr.status != 0) return 0;
        Reply r;
        std::uint16_t h = 0;
        OpenShared(c, path_, 2, 1, &r, &h);
        return h;
    }

    static std::uint32_t OpenIndex(WireClient &c, std::uint16_t h, const std::string &path, std::int16_t *pSlot)
    {
        Bytes hd = RequestHeader(8, h);
        PutLe16(hd, 3, 0);
        PutLe16(hd, 5, 0);
        hd[7] = 3;
        Bytes d(path.begin(), path.end());
        d.push_back(0);
        Reply r;
        EXPECT_TRUE(c.Request(hd, d, &r));
        *pSlot = r.header.size() >= 6 ? std::int16_t(GetLe16(r.header, 4)) : -1;
        return r.status;
    }

    static std::uint32_t CloseIndex(WireClient &c, std::uint16_t h, std::int16_t slot)
    {
        Bytes hd = RequestHeader(9, h);
        PutLe16(hd, 3, std::uint16_t(slot));
        Reply r;
        EXPECT_TRUE(c.Request(hd, {}, &r));
        return r.status;
    }

    static std::uint32_t Set(WireClient &c, std::uint16_t h, std::uint8_t sub, const std::string &text)
    {
        Bytes hd = RequestHeader(38, h);
        hd[3] = sub;
        Bytes d(text.begin(), text.end());
        PutLe16(hd, 6, std::uint16_t(d.size()));
        Reply r;
        EXPECT_TRUE(c.Request(hd, d, &r));
        return r.status;
    }

    // Top and skips forward: the records the filter passes, or the first error.
    static std::vector<std::uint32_t> Walk(WireClient &c, std::uint16_t h, std::uint32_t *pStatus)
    {
        std::vector<std::uint32_t> out;
        Bytes hd = RequestHeader(21, h);
        PutLe16(hd, 3, 0xFFFF);
        hd[5] = 1;
        PutLe16(hd, 6, 0xFFFF);
        hd[8] = ' ';
        Reply r;
        EXPECT_TRUE(c.Request(hd, {}, &r));
        *pStatus = r.status;
        if (r.status || r.header.size() < 8 || GetLe32(r.header, 4) == 0) return out;
        std::uint32_t cur = GetLe32(r.header, 4);
        out.push_back(cur);
        for (int guard = 0; guard < 200; ++guard) {
            Bytes s = RequestHeader(67, h);
            PutLe16(s, 3, 0xFFFF);
            PutLe16(s, 5, 0xFFFF);
            s[7] = ' ';
            PutLe32(s, 8, 1);
            PutLe32(s, 12, cur);
            Bytes d(4, 0);
            PutLe16(d, 0, 50);
            Reply q;
            EXPECT_TRUE(c.Request(s, d, &q));
            *pStatus = q.status;
            if (q.status || q.header.size() < 10) break;
            const std::uint16_t got = GetLe16(q.header, 8);
            const std::size_t step = q.data.size() / (got ? got : 1);
            for (std::uint16_t i = 0; i < got; ++i) out.push_back(GetLe32(q.data, i * step));
            if (got == 0 || GetLe16(q.header, 4) != 0) break;
            cur = out.back();
        }
        return out;
    }

    std::string path_, cdx_;
};

TEST_F(FtsOrderE2e, TheOrdersWordRulesGovernContainsAndVerifyFindsDamage)
{
    ASSERT_NO_FATAL_FAILURE(BuildCdx(cdx_, 1000));
    WireClient c(srv_.UdpPort());
    const std::uint16_t h = Open(c);
    ASSERT_NE(h, 0);
    std::uint32_t st = 0;
    // Without the order: the connection's rules, "text" is a word of every record.
    ASSERT_EQ(Set(c, h, 6, "CONTAINS(NOTE, 'text')"), 0u);
    EXPECT_EQ(Walk(c, h, &st).size(), 1000u);
    std::int16_t slot = -1;
    ASSERT_EQ(OpenIndex(c, h, cdx_, &slot), 0u);
    ASSERT_GE(slot, 0);
    // With it: "text" is noise and "7" too short, so neither condition has a word.
    for (const char *f : {"CONTAINS(NOTE, 'text')", "CONTAINS(NOTE, '7')", "CONTAINS(*, 'text or 7')"}) {
        SCOPED_TRACE(f);
        ASSERT_EQ(Set(c, h, 6, f), 0u);
        Walk(c, h, &st);
        EXPECT_EQ(st, (7000u << 16) | 7103u);
    }
    const std::pair<const char *, std::vector<std::uint32_t>> cases[] = {
        {"CONTAINS(NOTE, '77 or 777')", {77, 777}},
        {"CONTAINS(*, '\"for record 12\" or 999')", {12, 999}},
        {"CONTAINS(NOTE, 'text 7 memo 42')", {42}},   // noise and short words drop out of the condition
    };
    for (const auto &[f, want] : cases) {
        SCOPED_TRACE(f);
        ASSERT_EQ(Set(c, h, 6, f), 0u);
        EXPECT_EQ(Walk(c, h, &st), want);
        EXPECT_EQ(st, 0u);
    }
    ASSERT_EQ(Set(c, h, 8, ""), 0u);
    // Set command 47: the order matches its table.
    EXPECT_EQ(Set(c, h, 47, ""), 0u);
    ASSERT_EQ(CloseIndex(c, h, slot), 0u);
    // The key of the word "500" of record 500 removed on purpose.
    ASSERT_NO_FATAL_FAILURE(BuildCdx(cdx_, 1000, "500", 500));
    ASSERT_EQ(OpenIndex(c, h, cdx_, &slot), 0u);
    EXPECT_EQ(Set(c, h, 47, ""), (7000u << 16) | 7017u);
    ASSERT_EQ(CloseIndex(c, h, slot), 0u);
    // Keys for records the table does not have: the order is damaged too.
    ASSERT_NO_FATAL_FAILURE(BuildCdx(cdx_, 1001));
    ASSERT_EQ(OpenIndex(c, h, cdx_, &slot), 0u);
    EXPECT_EQ(Set(c, h, 47, ""), (7000u << 16) | 7017u);
}

} // namespace
