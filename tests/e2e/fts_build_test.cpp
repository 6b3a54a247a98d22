// Content orders built by the server (request 79 with the content flag) end
// to end over UDP, as CDX tags, compact IDX orders and JXK tags:
// - on a character field of a table the test writes, with texts that repeat
//   words, mix case and run past the maximum word length: the built file
//   holds exactly the (word, record, count) entries of an independent model
//   of the word rules, read back from the file's bytes;
// - on the memo field of the peer NTX fixture: CONTAINS filters answered
//   from the built order select what a brute-force match of the texts
//   (read by python3-dbfread) selects;
// - set command 47 passes on every built order, and record updates after
//   the build keep it current;
// - builds the server cannot make answer their errors and leave the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/command_output.h"
#include "e2e/fts_support.h"

using namespace jextest;

namespace {

constexpr std::uint32_t kTextWidth = 60;
constexpr std::uint16_t kMaxWord = 8;

struct KindCase {
    std::uint8_t kind;
    const char *file;
};

std::string KindName(const ::testing::TestParamInfo<KindCase> &i)
{
    return i.param.kind == 3 ? "Cdx" : i.param.kind == 4 ? "CompactIdx" : "Jxk";
}

class FtsBuildE2e : public FtsE2eBase, public ::testing::WithParamInterface<KindCase> {
protected:
    // A table of its own: TEXT C(60), N N(5).
    void WriteTable(const std::string &file, const std::vector<std::string> &texts)
    {
        Bytes t = DbfImage(3, {{"TEXT", 'C', std::uint8_t(kTextWidth), 0}, {"N", 'N', 5, 0}});
        PutLe32(t, 4, std::uint32_t(texts.size()));
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const Bytes rec = Record(texts[i], int(i + 1));
            t.insert(t.end(), rec.begin(), rec.end());
        }
        t.push_back(0x1A);
        tabletest::WriteBytes(data_ + "/" + file, t);
    }
    static Bytes Record(const std::string &text, int n)
    {
        char buf[kTextWidth + 8];
        std::snprintf(buf, sizeof buf, " %-60.60s%5d", text.c_str(), n);
        return Bytes(buf, buf + 1 + kTextWidth + 5);
    }
    // Lines "key|record" of a CDX tag as the Perl reader walks it.
    static std::string PerlWalk(const std::string &file, const std::string &tag)
    {
        const std::string cmd = "perl -MXBase::Index -e 'my $i = XBase::Index->new(\"" + file +
                                "\", type => \"cdx\", tag => \"" + tag +
                                "\") or die XBase::Index->errstr; $i->prepare_select; while (my ($k, $r) = "
                                "$i->fetch) { $k =~ s/[ \\0]+$//; print \"$k|$r\\n\" }' 2>&1";
        return CommandOutput(cmd);
    }
    std::uint16_t OpenTable(WireClient &c, const std::string &file)
    {
        path_ = data_ + "/" + file;
        return Open(c);
    }
    static FtsBuildSpec TextSpec(std::uint8_t kind)
    {
        FtsBuildSpec s;
        s.kind = kind;
        s.field = "TEXT";
        s.maxWord = kMaxWord;
        s.minWord = 3;
        s.noise = "the";
        return s;
    }
};

// Texts with repeats, mixed case, words past the maximum (cut to one key:
// "elephants" and "elephant" meet), noise and short words.
std::vector<std::string> Texts(std::uint32_t n)
{
    const char *vocab[] = {"red", "Red", "blue", "the", "an", "elephant", "elephants", "ox", "green", "Teal",
                           "plum", "a", "RED", "crocodile", "zebra"};
    std::vector<std::string> v;
    std::uint32_t seed = 11;
    for (std::uint32_t i = 0; i < n; ++i) {
        std::string t;
        const int words = 1 + int((seed = seed * 1103515245u + 12345u) >> 16) % 7;
        for (int w = 0; w < words; ++w) {
            const std::string word = vocab[((seed = seed * 1103515245u + 12345u) >> 16) % 15];
            if (t.size() + word.size() + 1 > kTextWidth) break;
            t += word + " ";
        }
        v.push_back(t);
    }
    v.push_back("");   // a record without words
    return v;
}

TEST_P(FtsBuildE2e, BuiltOrderHoldsTheModelsEntriesAndStaysCurrent)
{
    std::vector<std::string> texts = Texts(600);
    WriteTable("ft.dbf", texts);
    WireClient c(srv_.UdpPort());
    const std::uint16_t h = OpenTable(c, "ft.dbf");
    ASSERT_NE(h, 0);
    std::int16_t slot = -1;
    const std::string file = data_ + "/" + GetParam().file;
    ASSERT_EQ(CreateIndex(c, h, file, GetParam().kind, &slot), 0u);
    ASSERT_EQ(BuildContent(c, h, slot, TextSpec(GetParam().kind)), 0u);
    EXPECT_EQ(FtsFileEntries(file, GetParam().kind), FtsWordModel(texts, kMaxWord));
    // The Perl XBase reader walks a CDX content tag as any tag: its words
    // in key order, one key per word and record.
    if (GetParam().kind == 3) {
        std::string want;
        for (const auto &[w, r, n] : FtsWordModel(texts, kMaxWord)) want += w + "|" + std::to_string(r) + "\n";
        EXPECT_EQ(PerlWalk(file, "WORDS"), want);
    }
    EXPECT_EQ(Set(c, h, 47, ""), 0u);
    // The order answers CONTAINS on TEXT with its own rules.
    const FtsEntries model = FtsWordModel(texts, kMaxWord);
    const auto holds = [&](std::uint32_t r, const std::string &w) {
        const auto it = model.lower_bound({w, r, 0});
        return it != model.end() && std::get<0>(*it) == w && std::get<1>(*it) == r;
    };
    struct Q {
        const char *filter;
        std::function<bool(std::uint32_t)> pred;
    };
    const std::vector<Q> queries = {
        {"CONTAINS(TEXT, 'red')", [&](std::uint32_t r) { return holds(r, "red"); }},
        {"CONTAINS(TEXT, 'elephants and not zebra')",
         [&](std::uint32_t r) { return holds(r, "elephant") && !holds(r, "zebra"); }},
        {"CONTAINS(TEXT, 'teal or plum')", [&](std::uint32_t r) { return holds(r, "teal") || holds(r, "plum"); }},
    };
    for (const Q &q : queries) ExpectFilter(c, h, q.filter, std::uint32_t(texts.size()), q.pred);
    ASSERT_EQ(Set(c, h, 8, ""), 0u);
    // Updates after the build move the record's keys.
    for (std::uint32_t r : {1u, 7u, 300u, 601u}) {
        texts[r - 1] = "zebra Zebra crocodile the plum " + std::to_string(r);
        ASSERT_EQ(UpdateRecord(c, h, r, Record(texts[r - 1], int(r))), 0u) << r;
    }
    EXPECT_EQ(FtsFileEntries(file, GetParam().kind), FtsWordModel(texts, kMaxWord));
    EXPECT_EQ(Set(c, h, 47, ""), 0u);
}

// A case-sensitive order keeps "Red", "red" and "RED" apart although the
// collation gives them one weight: each (word, record) is one entry with
// its count, however the equal-weight words of a record interleave.
TEST_P(FtsBuildE2e, CaseSensitiveOrderKeepsEqualWeightWordsApart)
{
    std::vector<std::string> texts;
    for (std::uint32_t i = 0; i < 300; ++i)
        texts.push_back(i % 3 == 0 ? "Red red Red RED red Red" : i % 3 == 1 ? "rED Red rED blue Blue" : "red");
    WriteTable("cs.dbf", texts);
    WireClient c(srv_.UdpPort());
    const std::uint16_t h = OpenTable(c, "cs.dbf");
    ASSERT_NE(h, 0);
    std::int16_t slot = -1;
    const std::string file = data_ + "/cs" + (GetParam().kind == 3 ? ".cdx" : GetParam().kind == 4 ? ".idx" : ".jxk");
    ASSERT_EQ(CreateIndex(c, h, file, GetParam().kind, &slot), 0u);
    FtsBuildSpec s = TextSpec(GetParam().kind);
    s.ftsFlags = 0x200 | 0x100;
    ASSERT_EQ(BuildContent(c, h, slot, s), 0u);
    FtsEntries want;
    for (std::uint32_t r = 1; r <= texts.size(); ++r) {
        std::map<std::string, std::uint16_t> count;
        std::istringstream in(texts[r - 1]);
        for (std::string w; in >> w;) ++count[w];
        for (const auto &[w, n] : count) want.emplace(w, r, n);
    }
    EXPECT_EQ(FtsFileEntries(file, GetParam().kind), want);
    EXPECT_EQ(Set(c, h, 47, ""), 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FtsBuildE2e,
                         ::testing::Values(KindCase{3, "ft.cdx"}, KindCase{4, "ft.idx"}, KindCase{6, "ft.jxk"}),
                         KindName);

// On the fixture's memo: the built order answers CONTAINS filters exactly
// as a brute-force match of the texts, and verifies.
using FtsMemoBuildE2e = FtsE2eBase;

TEST_F(FtsMemoBuildE2e, MemoOrderBuiltOnTheFixtureAnswersContains)
{
    std::vector<std::vector<std::string>> notes;
    for (const auto &[name, note] : FtsReadTexts(path_)) {
        std::vector<std::string> words;
        std::istringstream in(note);
        for (std::string w; in >> w;) {
            for (char &ch : w) ch = char(std::tolower(static_cast<unsigned char>(ch)));
            words.push_back(w);
        }
        notes.push_back(words);
    }
    ASSERT_EQ(notes.size(), 1000u);
    WireClient c(srv_.UdpPort());
    const std::uint16_t h = Open(c);
    ASSERT_NE(h, 0);
    std::int16_t slot = -1;
    ASSERT_EQ(CreateIndex(c, h, data_ + "/notes.cdx", 3, &slot), 0u);
    FtsBuildSpec s;   // NOTE, minimum 2, "text" noise
    ASSERT_EQ(BuildContent(c, h, slot, s), 0u);
    EXPECT_EQ(Set(c, h, 47, ""), 0u);
    const auto has = [&](std::uint32_t r, const std::function<bool(const std::string &)> &f) {
        return std::any_of(notes[r - 1].begin(), notes[r - 1].end(), f);
    };
    struct Q {
        const char *filter;
        std::function<bool(std::uint32_t)> pred;
    };
    const std::vector<Q> queries = {
        {"CONTAINS(NOTE, '77 or 777')", [&](std::uint32_t r) { return has(r, [](const std::string &w) { return w == "77" || w == "777"; }); }},
        {"CONTAINS(NOTE, '12*')", [&](std::uint32_t r) { return has(r, [](const std::string &w) { return w.rfind("12", 0) == 0; }); }},
        {"CONTAINS(*, '\"for record 99\"')", [&](std::uint32_t r) { return notes[r - 1].back() == "99"; }},
        {"CONTAINS(NOTE, 'memo and *50')",
         [&](std::uint32_t r) {
             return has(r, [](const std::string &w) { return w.size() >= 2 && w.compare(w.size() - 2, 2, "50") == 0; });
         }},
    };
    for (const Q &q : queries) ExpectFilter(c, h, q.filter, std::uint32_t(notes.size()), q.pred);
    // "text" is noise of the built order: a condition of it alone has no word.
    ASSERT_EQ(SetFilter(c, h, "CONTAINS(NOTE, 'text')"), 0u);
    std::uint32_t st = 0;
    Walk(c, h, &st);
    EXPECT_EQ(st, wire::Status(7000, 7103));
}

// Builds the server cannot make answer an error and leave the file as it was.
TEST_F(FtsMemoBuildE2e, ContentBuildErrors)
{
    WireClient c(srv_.UdpPort());
    const std::uint16_t h = Open(c);
    ASSERT_NE(h, 0);
    std::int16_t cdx = -1, ntx = -1;
    ASSERT_EQ(CreateIndex(c, h, data_ + "/e.cdx", 3, &cdx), 0u);
    ASSERT_EQ(CreateIndex(c, h, data_ + "/e.ntx", 1, &ntx), 0u);
    FtsBuildSpec ntxSpec;
    ntxSpec.kind = 1;
    ntxSpec.tag = -1;
    FtsBuildSpec noDelimiters, noField;
    noDelimiters.delimiters = "";
    noField.field = "NOSUCH";
    const struct {
        const char *what;
        std::int16_t slot;
        const FtsBuildSpec *spec;
        std::uint32_t status;
    } cases[] = {{"NTX", ntx, &ntxSpec, wire::Status(9000, 9018)},
                 {"no delimiters", cdx, &noDelimiters, wire::Status(9000, 9123)},
                 {"no such field", cdx, &noField, wire::Status(9000, 9123)}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        const Bytes before = tabletest::ReadBytes(data_ + (k.slot == ntx ? "/e.ntx" : "/e.cdx"));
        EXPECT_EQ(BuildContent(c, h, k.slot, *k.spec), k.status);
        EXPECT_EQ(tabletest::ReadBytes(data_ + (k.slot == ntx ? "/e.ntx" : "/e.cdx")), before);
    }
}

} // namespace
