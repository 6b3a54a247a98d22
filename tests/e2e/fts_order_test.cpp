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
#include <set>
#include <sstream>
#include <tuple>
#include <string>
#include <vector>

#include "e2e/fts_support.h"
#include "e2e/memo_support.h"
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

// The memo of records 1..n.
std::vector<std::string> Notes(std::uint32_t n)
{
    std::vector<std::string> v;
    for (std::uint32_t i = 1; i <= n; ++i) v.push_back("memo text for record " + std::to_string(i));
    return v;
}

// Writes the CDX: file header, directory root, the options block page, then
// the tag (header and tree) filled with every record's words.
void BuildCdx(const std::string &path, const char *field, const std::vector<std::string> &texts,
              const std::string &skipWord = "", std::uint32_t ulSkipRecord = 0)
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
    th.pszKey = field;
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
    for (std::uint32_t r = 1; r <= texts.size(); ++r) {
        const std::string &text = texts[r - 1];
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

class FtsOrderE2e : public FtsE2eBase {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(FtsE2eBase::SetUp());
        cdx_ = data_ + "/words.cdx";
    }

    std::string cdx_;
};

TEST_F(FtsOrderE2e, TheOrdersWordRulesGovernContainsAndVerifyFindsDamage)
{
    ASSERT_NO_FATAL_FAILURE(BuildCdx(cdx_, "NOTE", Notes(1000)));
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
    ASSERT_NO_FATAL_FAILURE(BuildCdx(cdx_, "NOTE", Notes(1000), "500", 500));
    ASSERT_EQ(OpenIndex(c, h, cdx_, &slot), 0u);
    EXPECT_EQ(Set(c, h, 47, ""), (7000u << 16) | 7017u);
    ASSERT_EQ(CloseIndex(c, h, slot), 0u);
    // Keys for records the table does not have: the order is damaged too.
    ASSERT_NO_FATAL_FAILURE(BuildCdx(cdx_, "NOTE", Notes(1001)));
    ASSERT_EQ(OpenIndex(c, h, cdx_, &slot), 0u);
    EXPECT_EQ(Set(c, h, 47, ""), (7000u << 16) | 7017u);
}

} // namespace

namespace {

constexpr std::uint32_t kRecordLength = 50;

// A record image of the fixture's layout: NAME C20 at 1, AMT N10.2, DT D, OK L, NOTE M (no memo).
Bytes Image(const std::string &name)
{
    Bytes img(kRecordLength, ' ');
    for (std::size_t i = 0; i < name.size() && i < 20; ++i) img[1 + i] = std::uint8_t(name[i]);
    img[30] = '0';
    for (std::size_t i = 0; i < 8; ++i) img[31 + i] = std::uint8_t("20250101"[i]);
    img[39] = 'T';
    return img;
}

std::uint32_t Append(WireClient &c, std::uint16_t h)
{
    Bytes rq = RequestHeader(76, h);
    PutLe32(rq, 3, 1);
    Reply r;
    if (!c.Request(rq, {}, &r) || r.status != 0 || r.data.size() < 8) return 0;
    return GetLe32(r.data, 4);
}

} // namespace

// Appends and updates through the record write-back keep a content order on
// NAME current: after each batch the file holds exactly the (word, record,
// count) entries of the texts (counts kept: the order keeps scores), read
// back from the file's bytes; set command 47 agrees; an outside reader sees
// the texts the model assumed.
TEST_F(FtsOrderE2e, AppendsAndUpdatesKeepTheOrderCurrent)
{
    std::vector<std::string> names;
    for (std::uint32_t i = 1; i <= 1000; ++i) {
        char b[16];
        std::snprintf(b, sizeof b, "N%05u", i * 7919 % 1000);
        names.push_back(b);
    }
    ASSERT_NO_FATAL_FAILURE(BuildCdx(cdx_, "NAME", names));
    WireClient c(srv_.UdpPort());
    const std::uint16_t h = Open(c);
    ASSERT_NE(h, 0);
    std::int16_t slot = -1;
    ASSERT_EQ(OpenIndex(c, h, cdx_, &slot), 0u);
    FTS_DESCRIPTOR d;
    ASSERT_EQ(FtsCreateDescriptor(FtsArgsFromOptions(Options(), 0, 0), &d, 0), 0u);
    const auto model = [&] {
        std::set<std::tuple<std::string, std::uint32_t, std::uint16_t>> m;
        for (std::uint32_t r = 1; r <= names.size(); ++r) {
            FTS_WORDLIST l;
            FtsSetText(names[r - 1].data(), std::uint32_t(names[r - 1].size()), &l);
            FtsSplitWords(true, true, true, d, &l);
            for (const FTS_WORD_RUN &w : FtsWordRuns(l, 0)) m.emplace(std::string(w.sv), r, std::uint16_t(w.ulCount));
        }
        return m;
    };
    ASSERT_EQ(FtsFileEntries(cdx_), model());
    const char *vocab[] = {"red", "blue", "green", "text", "a", "Red", "teal", "plum"};
    std::uint32_t seed = 5;
    const auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8); };
    for (int batch = 0; batch < 3; ++batch) {
        SCOPED_TRACE(batch);
        for (int i = 0; i < 25; ++i) {
            std::string name;
            const int n = 1 + int(next() % 4);
            for (int w = 0; w < n; ++w) name += std::string(vocab[next() % 8]) + " ";
            if (i % 5 == 0) {
                const std::uint32_t rec = Append(c, h);
                ASSERT_EQ(rec, names.size() + 1);
                names.push_back("");
                ASSERT_EQ(UpdateRecord(c, h, rec, Image(name)), 0u);
                names[rec - 1] = name.substr(0, 20);
            } else {
                const std::uint32_t rec = 1 + next() % std::uint32_t(names.size());
                ASSERT_EQ(UpdateRecord(c, h, rec, Image(name)), 0u);
                names[rec - 1] = name.substr(0, 20);
            }
        }
        EXPECT_EQ(FtsFileEntries(cdx_), model());
        EXPECT_EQ(Set(c, h, 47, ""), 0u);
    }
    // The names the model used are the ones in the file.
    const std::string py = tabletest::RunPython(
        data_, "import dbfread\nfor r in dbfread.DBF('tntx.dbf', load=True): print(r['NAME'])\n");
    std::vector<std::string> peer;
    std::istringstream in(py);
    for (std::string line; std::getline(in, line);) peer.push_back(line);
    ASSERT_EQ(peer.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string want = names[i];
        while (!want.empty() && want.back() == ' ') want.pop_back();
        EXPECT_EQ(peer[i], want) << i + 1;
    }
}

// Request 101: a word's entries in the content order, their stored counts
// summed, for one record or all, as a whole word (mode 0) or a prefix (1).
TEST_F(FtsOrderE2e, WordScoresOfRequest101)
{
    std::vector<std::string> names = {"red red blue", "red", "reddish blue", "blue"};
    ASSERT_NO_FATAL_FAILURE(BuildCdx(cdx_, "NAME", names));
    WireClient c(srv_.UdpPort());
    const std::uint16_t h = Open(c);
    ASSERT_NE(h, 0);
    std::int16_t slot = -1;
    ASSERT_EQ(OpenIndex(c, h, cdx_, &slot), 0u);
    const auto score = [&](const std::string &word, std::uint16_t mode, std::uint32_t rec, std::int16_t tag,
                           std::uint32_t *pStatus) { return Score(c, h, slot, tag, word, mode, rec, pStatus); };
    struct Case {
        const char *word;
        std::uint16_t mode;
        std::uint32_t rec;
        std::uint32_t want;
    };
    const Case cases[] = {{"red", 0, 0, 3}, {"red", 0, 1, 2}, {"red", 1, 0, 4}, {"red", 1, 3, 1},
                          {"blue", 0, 0, 3}, {"blue", 0, 2, 0}, {"green", 0, 0, 0}, {"re", 0, 0, 0}};
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.word) + " mode " + std::to_string(k.mode) + " record " + std::to_string(k.rec));
        std::uint32_t st = 1;
        EXPECT_EQ(score(k.word, k.mode, k.rec, 0, &st), k.want);
        EXPECT_EQ(st, 0u);
    }
    std::uint32_t st = 0;
    score("red", 2, 0, 0, &st);
    EXPECT_EQ(st, (9000u << 16) | 9016u);
    // An empty word names nothing to count.
    score("", 0, 0, 0, &st);
    EXPECT_EQ(st, (9000u << 16) | 9123u);
}

// Memo writes (request 47) keep a content order on the memo field current:
// the keys of the old text leave, those of the new text come in, before the
// value is written; set command 47 agrees with the file afterwards.
TEST_F(FtsOrderE2e, MemoWritesKeepAnOrderOnTheMemoCurrent)
{
    std::vector<std::string> notes = Notes(1000);
    ASSERT_NO_FATAL_FAILURE(BuildCdx(cdx_, "NOTE", notes));
    WireClient c(srv_.UdpPort());
    const std::uint16_t h = Open(c);
    ASSERT_NE(h, 0);
    std::int16_t slot = -1;
    ASSERT_EQ(OpenIndex(c, h, cdx_, &slot), 0u);
    FTS_DESCRIPTOR d;
    ASSERT_EQ(FtsCreateDescriptor(FtsArgsFromOptions(Options(), 0, 0), &d, 0), 0u);
    MemoClient m(c, h);
    const std::uint32_t recs[] = {1, 2, 500, 999, 2};
    const char *texts[] = {"a plum and a plum", "teal text teal", "memo plum", "x", "record record record 2"};
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(texts[i]);
        const Bytes img = m.GoTo(recs[i]);
        ASSERT_GE(img.size(), 50u);
        const std::uint32_t oldBlock = std::uint32_t(std::atoi(std::string(img.begin() + 40, img.begin() + 50).c_str()));
        Bytes value = TextBytes(texts[i]);
        value.push_back(0x1A);   // a DBT text value carries its terminator
        ASSERT_EQ(m.Write(oldBlock, recs[i], 40, value).status, 0u);
        notes[recs[i] - 1] = texts[i];
    }
    std::set<std::tuple<std::string, std::uint32_t, std::uint16_t>> model;
    for (std::uint32_t r = 1; r <= notes.size(); ++r) {
        FTS_WORDLIST l;
        FtsSetText(notes[r - 1].data(), std::uint32_t(notes[r - 1].size()), &l);
        FtsSplitWords(true, true, true, d, &l);
        for (const FTS_WORD_RUN &w : FtsWordRuns(l, 0)) model.emplace(std::string(w.sv), r, std::uint16_t(w.ulCount));
    }
    EXPECT_EQ(FtsFileEntries(cdx_), model);
    EXPECT_EQ(Set(c, h, 47, ""), 0u);
    // The outside reader sees the texts the model used.
    EXPECT_EQ(tabletest::RunPython(data_, "import dbfread\nt = list(dbfread.DBF('tntx.dbf', load=True))\n"
                                          "print(t[0]['NOTE'] + '|' + t[1]['NOTE'] + '|' + t[998]['NOTE'])\n"),
              notes[0] + "|" + notes[1] + "|" + notes[998] + "\n");
}

// Request 10 adds a tag from the client's header image and never gives it
// full-text options: a header that calls itself a content tag without an
// options block of its own is a content order whose options cannot be
// read. Every use of the table's content orders then answers 7017, record
// writes included, until the tag is deleted again. A plain header adds no
// content order.
TEST_F(FtsOrderE2e, TagsAddedByRequestTenCarryNoOptions)
{
    WireClient c(srv_.UdpPort());
    const std::uint16_t h = Open(c);
    ASSERT_NE(h, 0);
    std::int16_t slot = -1;
    ASSERT_EQ(CreateIndex(c, h, data_ + "/added.cdx", 3, &slot), 0u);
    // A plain tag on NAME (request 79 without the content flag).
    {
        Bytes hd = RequestHeader(79, h);
        hd[3] = 3;
        PutLe16(hd, 4, std::uint16_t(slot));
        PutLe16(hd, 6, 0);
        PutLe16(hd, 12, 0xFFFF);
        PutLe16(hd, 14, 0xFFFF);
        hd[17] = ' ';
        Bytes d(146, 0);
        std::memcpy(d.data(), "NAME", 4);
        PutLe16(d, 129, 20);
        for (char ch : std::string("NAME")) d.push_back(std::uint8_t(ch));
        d.push_back(0);
        Reply r;
        ASSERT_TRUE(c.Request(hd, d, &r));
        ASSERT_EQ(r.status, 0u);
    }
    const auto addTag = [&](std::int16_t tag, const char *name, bool content) {
        CIDX_NEW_HEADER th;
        th.ulKeyLength = kKeyLength;
        th.ucOptions = CIDX_OPT_COMPACT | (content ? CIDX_OPT_EXTENDED : 0);
        th.pszKey = "NOTE";
        Bytes img(CIDX_HEADER_SIZE, 0);
        CidxFormatHeader(th, img.data());
        if (content) PutLe32(img, CDX_HOFS_EXT_OPTIONS, CIDX_OPT_CONTENT);
        Bytes hd = RequestHeader(10, h);
        PutLe16(hd, 3, std::uint16_t(slot));
        PutLe16(hd, 5, std::uint16_t(tag));
        std::memcpy(hd.data() + 7, name, std::strlen(name));
        Reply r;
        EXPECT_TRUE(c.Request(hd, img, &r));
        return r.status;
    };
    const auto deleteTag = [&](std::int16_t tag, const char *name) {
        Bytes hd = RequestHeader(11, h);
        PutLe16(hd, 3, std::uint16_t(slot));
        PutLe16(hd, 5, std::uint16_t(tag));
        std::memcpy(hd.data() + 8, name, std::strlen(name));
        Reply r;
        EXPECT_TRUE(c.Request(hd, {}, &r));
        return r.status;
    };
    const auto containsAll = [&]() {
        if (const std::uint32_t s = SetFilter(c, h, "CONTAINS(*, 'memo')")) return s;
        std::uint32_t st = 0;
        Walk(c, h, &st);
        EXPECT_EQ(Set(c, h, 8, ""), 0u);
        return st;
    };
    MemoClient m(c, h);
    ASSERT_EQ(addTag(1, "PLAIN", false), 0u);
    EXPECT_EQ(containsAll(), wire::Status(7000, 7102)) << "a plain header is no content order";
    ASSERT_EQ(addTag(2, "WORDS", true), 0u);
    const std::uint32_t kCorrupt = wire::Status(7000, 7017);
    EXPECT_EQ(Set(c, h, 47, ""), kCorrupt);
    EXPECT_EQ(containsAll(), kCorrupt);
    Bytes img = m.GoTo(3);
    ASSERT_GT(img.size(), 20u);
    std::memcpy(img.data() + 1, "RENAMED3", 8);
    EXPECT_EQ(UpdateRecord(c, h, 3, img), kCorrupt);
    ASSERT_EQ(deleteTag(2, "WORDS"), 0u);
    EXPECT_EQ(UpdateRecord(c, h, 3, img), 0u);
    EXPECT_EQ(m.GoTo(3), img);
    EXPECT_EQ(containsAll(), wire::Status(7000, 7102));
}
